// The second half of a Google browser sign-in (the redirect, the code exchange, the identity checks
// and the stored grant) and the discard of a grant a sign-in stored for the wrong account.

#include <limits>
#include <utility>

#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/google_oauth_callback.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/text/ascii.hpp"

namespace quorvane::core::google_oauth {

namespace {

constexpr std::string_view google_refused_text = "Google sign-in was not authorized. No account was changed.";
constexpr std::string_view google_other_account_text =
    "Google signed in to a different account. The existing sign-in was retained.";
constexpr std::string_view google_not_reusable_text =
    "Google did not return a reusable sign-in. Start sign-in again and grant access.";
constexpr std::string_view google_credential_changed_text =
    "Google sign-in was cancelled by a credential change. Start again.";

}  // namespace

asio::awaitable<std::expected<GoogleIdentity, CoreError>> GoogleAuthorization::finish_sign_in(
    SignInRequest request) const {
    auto self = *this;
    // The listener goes with the receiver: it is closed before the exchange starts.
    auto received = co_await callback::receive(std::move(request.listener), request.redirect, request.state,
                                               request.clock);
    if (!received) co_return std::unexpected(std::move(received.error()));
    if (received->kind != callback::CallbackResponse::Kind::Code)
        co_return std::unexpected(error("Cancelled", google_refused_text, false));

    const OAuthClient& client = self.client();
    auto exchange = client.token_request(
        self.transport(),
        client.code_body(received->code, request.verifier.reveal(), request.redirect.href()));
    auto answer = co_await self.transport().request_token(std::move(exchange));
    if (!answer) co_return std::unexpected(token_error(answer.error()));
    auto checked = checked_token_for(*answer, std::nullopt, request.required, self.clock().steady_now());
    if (!checked) co_return std::unexpected(std::move(checked.error()));

    auto identity = co_await self.transport().fetch_identity(checked->token.access_token);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    checked->token.email = identity->email;
    // Exact: a changed letter case is another sign-in than the one stored.
    if (request.existing && *request.existing != *identity)
        co_return std::unexpected(error("IdentityMismatch", google_other_account_text, false));
    if (request.expected_email && !text::equals_ignoring_ascii_case(*request.expected_email, identity->email))
        co_return std::unexpected(CoreError::invalid(std::string(other_address)));
    if (!answer->refresh_token || !is_token_text(answer->refresh_token->reveal()))
        co_return std::unexpected(error("AuthRequired", google_not_reusable_text, false));

    const Grant grant{.issuer = std::string(google_issuer()),
                      .client_id = self.client_id(),
                      .subject = identity->subject,
                      .email = identity->email,
                      .scopes = checked->scopes,
                      .refresh_token = std::move(*answer->refresh_token)};
    auto key = self.key(*identity);
    if (!key) co_return std::unexpected(std::move(key.error()));

    auto locked = co_await self.lock_state();
    if (!locked) co_return std::unexpected(vault_error());
    // The account's credentials were removed while the user was in the browser: that wins.
    if ((*locked)->generation != request.generation)
        co_return std::unexpected(error("Cancelled", google_credential_changed_text, false));
    auto text = grant.to_json();
    if (!text) co_return std::unexpected(invalid());
    auto written = co_await sign_in_storage::write_google_grant(self.vault(), *key, std::move(*text),
                                                                std::move(*locked));
    if (!written) co_return std::unexpected(vault_error());
    if (!*written) co_return std::unexpected(std::move(written->error()));
    LockedState state = std::move(**written);
    state->revoked.erase(*key);
    state->tokens.insert_or_assign(*key, std::move(checked->token));
    co_return std::move(*identity);
}

asio::awaitable<std::expected<void, CoreError>> GoogleAuthorization::discard_grant(
    GoogleIdentity identity) const {
    auto self = *this;
    auto key = self.key(identity);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto locked = co_await self.lock_state();
    if (!locked) co_return std::unexpected(vault_error());
    if ((*locked)->generation == std::numeric_limits<std::uint64_t>::max())
        co_return std::unexpected(invalid());
    ++(*locked)->generation;
    (*locked)->tokens.erase(*key);
    (*locked)->revoked.insert(*key);
    auto deleted = co_await sign_in_storage::delete_google_grant(self.vault(), *key, std::move(*locked));
    if (!deleted) co_return std::unexpected(vault_error());
    co_return *deleted;
}

}  // namespace quorvane::core::google_oauth
