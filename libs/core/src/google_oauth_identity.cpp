// The identity requests of a Google sign-in: who signed in, and whether the Gmail mailbox the token
// reaches is theirs.

#include <utility>

#include <asio/this_coro.hpp>

#include "quorvane/core/google_oauth_transport.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/text/ascii.hpp"

namespace quorvane::core::google_oauth {

asio::awaitable<std::expected<std::string, CoreError>> Transport::authorized_get(
    std::string url, contracts::SecretString token) const {
    http::Request request = settings_.request("GET", std::move(url), max_identity_answer_size);
    request.headers.push_back({"Authorization", "Bearer " + std::string(token.reveal())});
    auto executor = co_await asio::this_coro::executor;
    const httpkit::Transport transport(std::move(executor), settings_.reach(), sign_in_http_profile());
    auto answer = co_await transport.send(std::move(request));
    if (!answer) {
        // The bound is checked as the body arrives, whatever its announced length.
        if (answer.error().kind == http::ErrorKind::too_large) co_return std::unexpected(invalid());
        co_return std::unexpected(error("Network", unreachable_text, true));
    }
    const int status = answer->status;
    if (status == 429 || (status >= 500 && status <= 599))
        co_return std::unexpected(error("Throttled", unavailable_text, true));
    if (status == 403) co_return std::unexpected(error("PermissionRequired", mailbox_forbidden_text, false));
    if (status == 401) co_return std::unexpected(expired_or_revoked());
    if (status < 200 || status > 299) co_return std::unexpected(invalid());
    co_return std::move(answer->body);
}

asio::awaitable<std::expected<GoogleIdentity, CoreError>> Transport::fetch_identity(
    contracts::SecretString token) const {
    auto self = *this;  // the endpoints and reach stay for both requests
    auto user_text = co_await self.authorized_get(self.endpoints_.userinfo_url, token);
    if (!user_text) co_return std::unexpected(std::move(user_text.error()));
    auto user = json::from_text<User>(*user_text);
    if (!user) co_return std::unexpected(invalid());
    GoogleIdentity identity{.subject = std::move(user->sub), .email = std::move(user->email)};
    if (auto valid = identity.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
    if (!user->email_verified) co_return std::unexpected(error("IdentityMismatch", unverified_text, false));

    auto profile_text = co_await self.authorized_get(self.endpoints_.profile_url, std::move(token));
    if (!profile_text) co_return std::unexpected(std::move(profile_text.error()));
    auto profile = json::from_text<Profile>(*profile_text);
    if (!profile) co_return std::unexpected(invalid());
    // Only A to Z are folded: Google may write the mailbox's address in other letter case.
    if (!text::equals_ignoring_ascii_case(profile->emailAddress, identity.email))
        co_return std::unexpected(error("IdentityMismatch", mailbox_mismatch_text, false));
    co_return identity;
}

}  // namespace quorvane::core::google_oauth
