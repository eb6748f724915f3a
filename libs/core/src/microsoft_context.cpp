#include "quorvane/core/microsoft_context.hpp"

#include <asio/this_coro.hpp>

#include "quorvane/core/microsoft_grant.hpp"
#include "quorvane/core/sign_in_http.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/http/error.hpp"
#include "quorvane/httpkit/transport.hpp"
#include "quorvane/text/sha256.hpp"
#include "quorvane/url/percent.hpp"

namespace quorvane::core::microsoft {

namespace {

contracts::ProviderError sign_in_required() {
    return contracts::ProviderError::auth(contracts::AuthKind::SignInRequired);
}

rt::Clock& clock_of(const Platform& platform) {
    return platform.reach.clock ? *platform.reach.clock : *rt::default_clock();
}

// The form of a refresh (RFC 6749 section 6) for a public client: no secret, the scopes asked again.
std::vector<std::pair<std::string, std::string>> refresh_form(const std::string& client_id,
                                                              std::string_view refresh_token,
                                                              AccessMode mode) {
    return {{"client_id", client_id},
            {"grant_type", "refresh_token"},
            {"refresh_token", std::string(refresh_token)},
            {"scope", scope_text(mode)}};
}

}  // namespace

contracts::ProviderError provider_error(const CoreError& error) {
    if (error.retryable) return contracts::ProviderError::network(std::string(authorization_unavailable));
    return sign_in_required();
}

asio::awaitable<std::expected<TokenResponse, CoreError>> token_request(
    Platform platform, std::vector<std::pair<std::string, std::string>> pairs, AccessMode mode) {
    const httpkit::Settings settings = http(platform.reach);
    http::Request request = settings.request("POST", platform.endpoints.token_url, max_token_answer_size);
    // A code is good for one exchange and a refresh token may be rotated: never sent twice here.
    request.repeatable = false;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = url::form_urlencode(pairs);

    auto executor = co_await asio::this_coro::executor;
    const httpkit::Transport transport(std::move(executor), platform.reach, sign_in_http_profile());
    auto answer = co_await transport.send(std::move(request));
    if (!answer) {
        switch (answer.error().kind) {
            case http::ErrorKind::too_large:
                co_return std::unexpected(invalid());
            case http::ErrorKind::transfer:
            case http::ErrorKind::outcome_unknown:
                co_return std::unexpected(error("Network", interrupted_text, true));
            default:
                co_return std::unexpected(error("Network", unavailable_text, true));
        }
    }
    const int status = answer->status;
    if (status == 429 || (status >= 500 && status <= 599))
        co_return std::unexpected(error("Network", unavailable_text, true));
    if (status < 200 || status > 299) co_return std::unexpected(auth_required());
    co_return parse_token_for(answer->body, mode);
}

contracts::Async<contracts::SecretString> StaticToken::token() {
    co_return token_;
}

asio::awaitable<void> StaticToken::invalidate(contracts::SecretString) {
    co_return;
}

contracts::Async<contracts::SecretString> Context::token() {
    auto self = shared_from_this();
    const Parts& parts = self->parts_;
    // The manager's lock first, the cache's second, both held across the whole refresh: a second
    // caller waits and then finds the token the first one cached.
    auto refresh = co_await parts.refresh_lock->lock();
    if (!refresh) co_return std::unexpected(sign_in_required());
    auto cache = co_await self->cached_lock_.lock();
    if (!cache) co_return std::unexpected(sign_in_required());
    rt::Clock& clock = clock_of(parts.platform);
    if (self->cached_ && clock.steady_now() < self->cached_->expiry) co_return self->cached_->token;

    auto read = co_await sign_in_storage::read_microsoft_grant(parts.vault, parts.key, std::move(*refresh));
    if (!read) co_return std::unexpected(sign_in_required());
    rt::AsyncMutex::Guard held = std::move(read->refresh);
    if (!read->item) co_return std::unexpected(provider_error(read->item.error()));
    if (!*read->item) co_return std::unexpected(sign_in_required());
    auto grant = Grant::from_json((*read->item)->reveal());
    if (!grant || !grant->matches(parts.client_id, parts.user_id))
        co_return std::unexpected(sign_in_required());

    const AccessMode mode = access_mode(parts.desktop);
    auto form = refresh_form(parts.client_id, grant->refresh.reveal(), mode);
    auto answer = co_await token_request(parts.platform, std::move(form), mode);
    if (!answer) co_return std::unexpected(provider_error(answer.error()));

    // The token must be the account's before it is used or its refresh token kept.
    std::shared_ptr<contracts::TokenSource> fixed = std::make_shared<StaticToken>(answer->access_token);
    auto user = co_await parts.graph->graph_identity(std::move(fixed));
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (user->id != parts.user_id)
        co_return std::unexpected(contracts::ProviderError::auth(contracts::AuthKind::PermissionDenied));

    if (answer->refresh_token) {
        Grant renewed = *grant;
        renewed.refresh = *answer->refresh_token;
        auto text = renewed.to_json();
        if (!text) co_return std::unexpected(sign_in_required());
        auto written = co_await sign_in_storage::write_microsoft_grant(parts.vault, parts.key,
                                                                       std::move(*text), std::move(held));
        if (!written) co_return std::unexpected(sign_in_required());
        if (!*written) co_return std::unexpected(provider_error(written->error()));
    }

    const auto now = clock.steady_now();
    const auto lifetime = std::chrono::seconds(answer->expires_in);
    self->cached_ = Cached{.token = answer->access_token,
                           .expiry = lifetime > expiry_margin ? now + (lifetime - expiry_margin) : now};
    co_return std::move(answer->access_token);
}

asio::awaitable<void> Context::invalidate(contracts::SecretString refused) {
    auto self = shared_from_this();
    auto cache = co_await self->cached_lock_.lock();
    if (!cache) co_return;
    // Digests of equal length are compared, so the comparison tells nothing about the tokens' text.
    if (self->cached_ && text::sha256(self->cached_->token.reveal()) == text::sha256(refused.reveal()))
        self->cached_.reset();
}

contracts::Async<std::optional<json::Value>> GraphState::get(std::string key) {
    auto self = shared_from_this();
    co_return co_await self->records_.get(std::move(key));
}

contracts::Async<void> GraphState::put(std::string key, json::Value value) {
    auto self = shared_from_this();
    co_return co_await self->records_.put(std::move(key), std::move(value));
}

contracts::Async<bool> GraphState::reserve(std::string key, json::Value value) {
    auto self = shared_from_this();
    co_return co_await self->records_.reserve(std::move(key), std::move(value));
}

}  // namespace quorvane::core::microsoft
