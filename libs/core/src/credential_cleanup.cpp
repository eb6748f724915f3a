#include "quorvane/core/credential_cleanup.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "quorvane/core/google_grant.hpp"
#include "quorvane/core/google_runtime.hpp"
#include "quorvane/core/microsoft_config.hpp"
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

CoreError google_storage_failed() {
    return CoreError{.code = "CredentialStorage",
                     .message = "Could not access the local Google sign-in in the OS keychain.",
                     .retryable = false};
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

// The runtime caches grants in memory: the key is marked removed under the token state's lock, and
// the lock is held across the keychain deletion, so that a token refresh running meanwhile can
// neither use the cached grant nor write it back.
asio::awaitable<std::expected<void, CoreError>> remove_google_grant_of_runtime(
    std::shared_ptr<google_oauth::GoogleRuntime> runtime, std::shared_ptr<CredentialVault> vault,
    store::google::GoogleIdentityRecord identity) {
    auto key = runtime->authorization().key(identity);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto state = co_await runtime->lock_token_state();
    if (!state) co_return std::unexpected(google_storage_failed());
    if ((*state)->revision == std::numeric_limits<std::uint64_t>::max())
        co_return std::unexpected(google_oauth::invalid());
    ++(*state)->revision;
    (*state)->grants.erase(*key);
    (*state)->removed_keys.insert(*key);
    auto work = [vault, key = *key, locked = std::move(*state)]() mutable -> std::expected<void, CoreError> {
        auto deleted = vault->remove(key);
        locked.unlock();
        if (!deleted) return std::unexpected(google_storage_failed());
        return {};
    };
    co_return co_await rt::blocking_or(std::move(work), google_storage_failed());
}

asio::awaitable<std::expected<void, CoreError>> remove_google_grant(AccountManager accounts,
                                                                    LocalId account) {
    auto read = [accounts, account] { return store::google::google_identity(accounts.store(), account); };
    auto identity = co_await rt::blocking(std::move(read));
    if (!identity) co_return std::unexpected(stopped(account_worker_stopped));
    if (!*identity) co_return std::unexpected(to_core_error(identity->error()));
    if (!**identity) co_return std::expected<void, CoreError>{};
    const store::google::GoogleIdentityRecord stored = ***identity;

    const auto& runtime = accounts.google_runtime();
    if (runtime && runtime->client_id() == stored.client_id) {
        auto removed = co_await remove_google_grant_of_runtime(runtime, accounts.vault(), stored);
        if (!removed) co_return removed;
    } else {
        // A grant of another client (an earlier build's, or one made without a runtime) is still this
        // account's and is found under the key its owner gives.
        if (!text::is_valid_utf8(stored.client_id) || !text::is_valid_utf8(stored.subject)) {
            co_return std::unexpected(stopped("Invalid Google identity"));
        }
        auto work = [vault = accounts.vault(),
                     key = google_oauth::grant_key(accounts.store().profile_namespace(), stored.client_id,
                                                   stored.subject)] { return vault->remove(key); };
        auto removed = co_await rt::blocking_or(std::move(work), stopped(credential_worker_stopped));
        if (!removed) co_return removed;
    }

    auto forget = [accounts, account]() -> std::expected<void, CoreError> {
        auto forgotten = store::google::forget_google_identity(accounts.store(), account);
        if (!forgotten) return std::unexpected(to_core_error(forgotten.error()));
        return {};
    };
    co_return co_await rt::blocking_or(std::move(forget), stopped(account_worker_stopped));
}

}  // namespace

asio::awaitable<std::expected<void, CoreError>> remove_microsoft_grant(AccountManager accounts,
                                                                       LocalId account) {
    auto work = [accounts, account]() -> std::expected<void, CoreError> {
        auto identity = store::microsoft::microsoft_identity(accounts.store(), account);
        if (!identity) return std::unexpected(to_core_error(identity.error()));
        if (!*identity) return {};
        return accounts.vault()->remove(microsoft::key(accounts.store().profile_namespace(),
                                                       (*identity)->user_id, (*identity)->client_id));
    };
    co_return co_await rt::blocking_or(std::move(work), microsoft::invalid());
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
