// The token operations of the Google authorization: handing out access tokens from the cache or
// refreshed from the stored grant, and telling whether a stored grant allows permanent deletion.

#include <algorithm>
#include <utility>

#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/sign_in_storage.hpp"

namespace quorvane::core::google_oauth {

namespace {

// The stored grant under `key` as the vault answered: nothing stored, or the grant read from its text
// (invalid() when it is too long or does not parse). The lock stays with the caller.
using StoredGrant = std::expected<std::optional<Grant>, CoreError>;

StoredGrant grant_of(const std::expected<std::optional<contracts::SecretString>, CoreError>& item) {
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::optional<Grant>();
    auto grant = Grant::from_json((*item)->reveal());
    if (!grant) return std::unexpected(std::move(grant.error()));
    return std::optional<Grant>(std::move(*grant));
}

// A granted permission to delete mail permanently survives every refresh: the token must keep it.
ScopeSet required_for_refresh(ScopeSet own, const Grant& grant) {
    if (is_read_write_set(own) && std::ranges::find(grant.scopes, full_mail_scope) != grant.scopes.end())
        return permanent_deletion_scopes;
    return own;
}

bool marks_revoked(const CoreError& error) {
    return error.code == "AuthRequired" || error.code == "PermissionRequired";
}

}  // namespace

asio::awaitable<std::expected<contracts::SecretString, CoreError>> GoogleAuthorization::access_token(
    GoogleIdentity identity) const {
    auto self = *this;  // the authorization stays alive for the whole refresh
    auto key = self.key(identity);
    if (!key) co_return std::unexpected(std::move(key.error()));

    auto locked = co_await self.lock_state();
    if (!locked) co_return std::unexpected(vault_error());
    if ((*locked)->revoked.contains(*key)) co_return std::unexpected(expired_or_revoked());
    if (auto cached = (*locked)->tokens.find(*key); cached != (*locked)->tokens.end()) {
        // A token issued for another address is never handed out; the entry stays for its owner.
        if (cached->second.email != identity.email) co_return std::unexpected(expired_or_revoked());
        if (cached->second.expires_at > self.clock().steady_now()) co_return cached->second.access_token;
        (*locked)->tokens.erase(cached);
    }

    // From here on the lock travels with the keychain steps and comes back with their answers.
    auto read = co_await sign_in_storage::read_google_grant(self.vault(), *key, std::move(*locked));
    if (!read) co_return std::unexpected(vault_error());
    if (!read->item) co_return std::unexpected(vault_error());
    LockedState state = std::move(read->state);
    auto stored = grant_of(read->item);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return std::unexpected(expired_or_revoked());
    Grant grant = std::move(**stored);
    if (!grant.accepts(self.client_id(), identity, self.scopes()))
        co_return std::unexpected(grant_mismatch());

    const OAuthClient& client = self.client();
    auto request = client.token_request(self.transport(), client.refresh_body(grant.refresh_token.reveal()));
    auto answer = co_await self.transport().request_token(std::move(request));
    if (!answer) {
        auto failure = token_error(answer.error());
        if (marks_revoked(failure)) state->revoked.insert(*key);
        co_return std::unexpected(std::move(failure));
    }

    auto checked = checked_token_for(*answer, grant.scopes, required_for_refresh(self.scopes(), grant),
                                     self.clock().steady_now());
    if (!checked) {
        if (checked.error().code == "PermissionRequired") state->revoked.insert(*key);
        co_return std::unexpected(std::move(checked.error()));
    }
    grant.scopes = std::move(checked->scopes);
    if (answer->refresh_token) {
        if (!is_token_text(answer->refresh_token->reveal())) co_return std::unexpected(invalid());
        grant.refresh_token = std::move(*answer->refresh_token);
    }
    auto text = grant.to_json();
    if (!text) co_return std::unexpected(std::move(text.error()));

    // Written back after every refresh, so the grant always holds what Google granted last.
    auto written =
        co_await sign_in_storage::write_google_grant(self.vault(), *key, std::move(*text), std::move(state));
    if (!written) co_return std::unexpected(vault_error());
    if (!*written) co_return std::unexpected(std::move(written->error()));
    CachedToken token = std::move(checked->token);
    token.email = identity.email;
    contracts::SecretString access_token = token.access_token;
    (**written)->tokens.insert_or_assign(*key, std::move(token));
    co_return access_token;
}

asio::awaitable<std::expected<bool, CoreError>> GoogleAuthorization::permanent_deletion_granted(
    GoogleIdentity identity) const {
    auto self = *this;
    if (!is_read_write_set(self.scopes())) co_return false;
    auto key = self.key(identity);
    if (!key) co_return std::unexpected(std::move(key.error()));

    auto locked = co_await self.lock_state();
    if (!locked) co_return std::unexpected(vault_error());
    auto read = co_await sign_in_storage::read_google_grant(self.vault(), *key, std::move(*locked));
    if (!read) co_return std::unexpected(vault_error());
    read->state.unlock();  // only the read needed the lock
    auto stored = grant_of(read->item);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return false;
    co_return (*stored)->accepts(self.client_id(), identity, permanent_deletion_scopes);
}

}  // namespace quorvane::core::google_oauth
