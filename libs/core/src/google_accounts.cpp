#include "quorvane/core/google_accounts.hpp"

#include <utility>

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
    co_return co_await self->records_.get(std::move(key));
}

contracts::Async<void> GoogleContext::put(std::string key, json::Value value) {
    auto self = shared_from_this();
    co_return co_await self->records_.put(std::move(key), std::move(value));
}

contracts::Async<bool> GoogleContext::reserve(std::string key, json::Value value) {
    auto self = shared_from_this();
    co_return co_await self->records_.reserve(std::move(key), std::move(value));
}

}  // namespace quorvane::core::google_accounts
