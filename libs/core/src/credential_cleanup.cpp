#include "quorvane/core/credential_cleanup.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "quorvane/core/google_oauth.hpp"
#include "quorvane/core/google_oauth_grant.hpp"
#include "quorvane/core/microsoft.hpp"
#include "quorvane/core/sign_in_storage.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/account_removal.hpp"
#include "quorvane/store/identities.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::account_removal {

namespace {

using accounts::AccountManager;
using accounts::HeldLane;
using contracts::LocalId;

CoreError stopped(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

// The account's own records, its password item and its attempt entry, under its lane.
asio::awaitable<std::expected<void, CoreError>> remove_password(AccountManager accounts, LocalId account) {
    auto held = co_await accounts.lock_lane(account);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto work = [accounts, account, lane = std::move(*held)]() mutable -> std::expected<void, CoreError> {
        const HeldLane holding = std::move(lane);  // released when the task ends, also on failure
        if (auto removed = store::account_removal::remove_account(accounts.store(), account, std::nullopt);
            !removed) {
            return std::unexpected(to_core_error(removed.error()));
        }
        if (auto deleted = accounts.vault()->remove(accounts.credential_key(account)); !deleted)
            return deleted;
        return accounts.forget_credential_attempt(account);
    };
    co_return co_await rt::blocking_or(std::move(work), stopped(account_worker_stopped));
}

// The authorization caches tokens in memory: under the state lock the generation is raised (a browser
// sign-in that began before then stores nothing), the token dropped and the key marked revoked, and
// the lock is held across the keychain deletion, so that a refresh running meanwhile can neither use
// the grant nor write it back.
asio::awaitable<std::expected<void, CoreError>> remove_google_grant_of_runtime(
    std::shared_ptr<google_oauth::GoogleRuntime> runtime, google_oauth::GoogleIdentity identity) {
    const auto& authorization = runtime->authorization();
    auto key = authorization.key(identity);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto state = co_await authorization.lock_state();
    if (!state) co_return std::unexpected(google_oauth::vault_error());
    if ((*state)->generation == std::numeric_limits<std::uint64_t>::max())
        co_return std::unexpected(google_oauth::invalid());
    ++(*state)->generation;
    (*state)->tokens.erase(*key);
    (*state)->revoked.insert(*key);
    auto deleted =
        co_await sign_in_storage::delete_google_grant(authorization.vault(), *key, std::move(*state));
    if (!deleted) co_return std::unexpected(google_oauth::vault_error());
    co_return std::move(*deleted);
}

asio::awaitable<std::expected<void, CoreError>> remove_google_grant(AccountManager accounts,
                                                                    LocalId account) {
    auto identity = co_await sign_in_storage::read_google_identity(accounts.store(), account);
    if (!identity) co_return std::unexpected(stopped(account_worker_stopped));
    if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
    if (!**identity) co_return std::expected<void, CoreError>{};
    const store::google::GoogleIdentityRecord stored = ***identity;

    const auto& runtime = accounts.google_runtime();
    if (runtime && runtime->client_id() == stored.client_id) {
        google_oauth::GoogleIdentity identity_of_row{.subject = stored.subject, .email = stored.email};
        auto removed = co_await remove_google_grant_of_runtime(runtime, std::move(identity_of_row));
        if (!removed) co_return removed;
    } else {
        // A grant of another client (an earlier build's, or one made without a runtime) is still this
        // account's and is found under the key its owner gives.
        if (!text::is_valid_utf8(stored.client_id) || !text::is_valid_utf8(stored.subject)) {
            co_return std::unexpected(stopped("Invalid Google identity"));
        }
        auto key =
            google_oauth::grant_key(accounts.store().profile_namespace(), stored.client_id, stored.subject);
        auto removed =
            co_await sign_in_storage::delete_google_grant_unlocked(accounts.vault(), std::move(key));
        if (!removed) co_return std::unexpected(stopped(credential_worker_stopped));
        if (!*removed) co_return std::move(*removed);
    }

    auto forgotten = co_await sign_in_storage::forget_google_identity_row(accounts.store(), account);
    if (!forgotten) co_return std::unexpected(stopped(account_worker_stopped));
    if (!*forgotten) co_return std::unexpected(to_core_error(forgotten->error()));
    co_return std::expected<void, CoreError>{};
}

}  // namespace

asio::awaitable<std::expected<void, CoreError>> remove_microsoft_grant(AccountManager accounts,
                                                                       LocalId account) {
    auto removed =
        co_await sign_in_storage::forget_microsoft_grant(accounts.store(), accounts.vault(), account);
    if (!removed) co_return std::unexpected(microsoft::invalid());
    co_return std::move(*removed);
}

asio::awaitable<std::expected<void, CoreError>> remove_credentials(AccountManager accounts, LocalId account) {
    auto outer = co_await accounts.outer_lock().lock();
    if (!outer) co_return std::unexpected(stopped(account_worker_stopped));
    auto inner = co_await accounts.inner_lock().lock();
    if (!inner) co_return std::unexpected(stopped(account_worker_stopped));

    // The Microsoft identity goes with the account's row (the store deletes it along), so its grant
    // is deleted first, while the identity that names the grant can still be read; a failure here
    // leaves the identity for the next attempt instead of an orphaned grant.
    auto grant_removed = co_await remove_microsoft_grant(accounts, account);
    if (!grant_removed) co_return grant_removed;
    auto password_removed = co_await remove_password(accounts, account);
    if (!password_removed) co_return password_removed;
    auto google_removed = co_await remove_google_grant(accounts, account);
    if (!google_removed) co_return google_removed;

    // The marker goes last: until then the removal worker repeats every step above.
    auto finish = [accounts, account]() -> std::expected<void, CoreError> {
        auto finished = store::account_removal::finish_account_removal(accounts.store(), account);
        if (!finished) return std::unexpected(to_core_error(finished.error()));
        return {};
    };
    co_return co_await rt::blocking_or(std::move(finish), stopped("Account cleanup worker stopped"));
}

}  // namespace quorvane::core::account_removal
