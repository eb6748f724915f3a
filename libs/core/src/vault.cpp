#include "quorvane/core/vault.hpp"

#include <string>
#include <utility>

#include "quorvane/keychain/secret_service.hpp"

namespace quorvane::core {

namespace {

keychain::ItemId item_of(std::string_view key) {
    return keychain::ItemId{std::string(vault_service), std::string(key)};
}

std::unexpected<CoreError> shared_unavailable() {
    return std::unexpected(CoreError::invalid("iCloud Keychain is unavailable"));
}

}  // namespace

OsKeychain::OsKeychain() : OsKeychain(keychain::make_secret_service_keychain()) {}

OsKeychain::OsKeychain(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

std::expected<void, CoreError> OsKeychain::put(std::string_view key, const contracts::SecretString& secret) {
    if (!keychain_->put(item_of(key), secret.reveal())) {
        return std::unexpected(CoreError::invalid("Could not store credentials in the OS keychain"));
    }
    return {};
}

std::expected<std::optional<contracts::SecretString>, CoreError> OsKeychain::get(std::string_view key) {
    auto found = keychain_->get(item_of(key));
    if (!found) return std::unexpected(CoreError::invalid("Could not read credentials from the OS keychain"));
    if (!found->has_value()) return std::nullopt;
    // SecretString takes the buffer and wipes what stays behind.
    return contracts::SecretString(std::move(**found));
}

std::expected<void, CoreError> OsKeychain::remove(std::string_view key) {
    if (!keychain_->remove(item_of(key))) {
        return std::unexpected(CoreError::invalid("Could not remove credentials from the OS keychain"));
    }
    return {};
}

std::expected<std::optional<contracts::SecretString>, CoreError> OsKeychain::get_shared(std::string_view) {
    return shared_unavailable();
}

std::expected<void, CoreError> OsKeychain::put_shared(std::string_view, const contracts::SecretString&) {
    return shared_unavailable();
}

std::expected<void, CoreError> OsKeychain::remove_shared(std::string_view) {
    return shared_unavailable();
}

}  // namespace quorvane::core
