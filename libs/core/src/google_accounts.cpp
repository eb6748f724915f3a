#include "quorvane/core/google_accounts.hpp"

#include <utility>

#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/text/sha256.hpp"

namespace quorvane::core::google_accounts {

contracts::ProviderError provider_error(const CoreError& error) {
    if (error.code == "IdentityMismatch" || error.code == "PermissionDenied" ||
        error.code == "AuthRequired" || error.code == "Auth") {
        return contracts::ProviderError::auth(contracts::AuthKind::SignInRequired);
    }
    if (error.retryable)
        return contracts::ProviderError::network("Google authorization is temporarily unavailable");
    return contracts::ProviderError::invalid(error.message);
}

std::expected<void, CoreError> open_google_browser(const browser::Opener& opener, const std::string& url) {
    if (opener(url) != browser::Launch::opened)
        return std::unexpected(CoreError::invalid(std::string(browser_failed)));
    return {};
}

contracts::Async<contracts::SecretString> GoogleContext::token() {
    auto self = shared_from_this();
    auto token = co_await self->runtime_->authorization().access_token(self->identity_);
    if (!token) co_return std::unexpected(provider_error(token.error()));
    co_return std::move(*token);
}

asio::awaitable<void> GoogleContext::invalidate(contracts::SecretString refused) {
    auto self = shared_from_this();
    const auto& authorization = self->runtime_->authorization();
    auto key = authorization.key(self->identity_);
    if (!key) co_return;
    auto locked = co_await authorization.lock_state();
    if (!locked) co_return;
    auto& tokens = (*locked)->tokens;
    // Digests of equal length are compared, so the comparison tells nothing about the tokens' text.
    if (auto cached = tokens.find(*key);
        cached != tokens.end() &&
        text::sha256(cached->second.access_token.reveal()) == text::sha256(refused.reveal())) {
        tokens.erase(cached);
    }
}

contracts::Async<void> GoogleContext::authorize_permanent_deletion() {
    auto self = shared_from_this();
    const auto& authorization = self->runtime_->authorization();
    auto granted = co_await authorization.permanent_deletion_granted(self->identity_);
    if (!granted) co_return std::unexpected(provider_error(granted.error()));
    if (!*granted)
        co_return std::unexpected(contracts::ProviderError::auth(contracts::AuthKind::PermissionDenied));
    auto token = co_await authorization.access_token(self->identity_);
    if (!token) co_return std::unexpected(provider_error(token.error()));
    co_return std::expected<void, contracts::ProviderError>{};
}

contracts::Async<std::optional<json::Value>> GoogleContext::get(std::string key) {
    auto self = shared_from_this();
    auto read =
        co_await sign_in_storage::read_google_provider_state(self->store_, self->account_, std::move(key));
    if (!read)
        co_return std::unexpected(contracts::ProviderError::invalid(std::string(storage_worker_stopped)));
    if (!*read) co_return std::unexpected(contracts::ProviderError::invalid(std::string(state_unreadable)));
    co_return std::move(**read);
}

contracts::Async<void> GoogleContext::put(std::string key, json::Value value) {
    auto self = shared_from_this();
    auto written = co_await self->write(std::move(key), std::move(value), false);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::expected<void, contracts::ProviderError>{};
}

contracts::Async<bool> GoogleContext::reserve(std::string key, json::Value value) {
    auto self = shared_from_this();
    co_return co_await self->write(std::move(key), std::move(value), true);
}

contracts::Async<bool> GoogleContext::write(std::string key, json::Value value, bool only_if_absent) {
    auto self = shared_from_this();
    auto written = co_await sign_in_storage::write_google_provider_state(
        self->store_, self->account_, std::move(key), std::move(value), only_if_absent);
    if (!written)
        co_return std::unexpected(contracts::ProviderError::invalid(std::string(storage_worker_stopped)));
    // The store's own text (its size limits included) is not the provider's to show.
    if (!*written) co_return std::unexpected(contracts::ProviderError::invalid(std::string(state_unsaved)));
    co_return **written;
}

}  // namespace quorvane::core::google_accounts
