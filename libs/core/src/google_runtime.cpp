#include "quorvane/core/google_runtime.hpp"

#include <utility>

namespace quorvane::core::google_oauth {

namespace {

// The network client of the sign-in is not built here yet; what can be checked now is that the
// registration names an installed-app client, so a runtime never exists for an unusable one.
std::expected<void, CoreError> check_registration(const GoogleClientConfig& registration) {
    if (!is_installed_client_id(registration.client_id)) return std::unexpected(invalid());
    return {};
}

}  // namespace

std::expected<GoogleAuthorization, CoreError> GoogleAuthorization::create(
    GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault, std::string profile_namespace) {
    if (auto checked = check_registration(registration); !checked) return std::unexpected(checked.error());
    return GoogleAuthorization(std::move(registration), std::move(vault), std::move(profile_namespace));
}

std::expected<GoogleAuthorization, CoreError> GoogleAuthorization::create_for_migration(
    GoogleClientConfig registration, std::shared_ptr<CredentialVault> vault, std::string profile_namespace) {
    return create(std::move(registration), std::move(vault), std::move(profile_namespace));
}

std::expected<std::string, CoreError> GoogleAuthorization::key(
    const store::google::GoogleIdentityRecord& identity) const {
    if (identity.client_id.empty() || identity.subject.empty()) return std::unexpected(invalid());
    return grant_key(profile_namespace_, identity.client_id, identity.subject);
}

GoogleRuntime::GoogleRuntime(GoogleAuthorization authorization) : authorization_(std::move(authorization)) {}

std::expected<std::shared_ptr<GoogleRuntime>, CoreError> GoogleRuntime::create_for_migration(
    std::optional<GoogleClientConfig> registration, std::shared_ptr<CredentialVault> vault,
    std::string profile_namespace) {
    if (!registration) return nullptr;
    auto authorization = GoogleAuthorization::create_for_migration(std::move(*registration), std::move(vault),
                                                                   std::move(profile_namespace));
    if (!authorization) return std::unexpected(std::move(authorization.error()));
    return std::make_shared<GoogleRuntime>(std::move(*authorization));
}

asio::awaitable<std::expected<GoogleRuntime::LockedState, rt::Cancelled>> GoogleRuntime::lock_token_state() {
    auto guard = co_await token_lock_.lock();
    if (!guard) co_return std::unexpected(guard.error());
    co_return LockedState(std::move(*guard), &token_state_);
}

}  // namespace quorvane::core::google_oauth
