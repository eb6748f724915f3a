#include "quorvane/core/account_setup.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/cancellation_condition.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/account_validation.hpp"
#include "quorvane/core/scheduler.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/account_removal.hpp"
#include "quorvane/store/account_rows.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/remote.hpp"

namespace quorvane::core::account_setup {

namespace {

using AccountResult = std::expected<contracts::Account, CoreError>;

CoreError lost(std::string_view text) {
    return CoreError::invalid(std::string(text));
}

std::unexpected<CoreError> store_failure(const store::StoreError& error) {
    return std::unexpected(to_core_error(error));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The account's entry in the listing just after it was written.
AccountResult listed(const store::Store& store, contracts::LocalId id) {
    auto accounts = store::account_rows::list_accounts(store);
    if (!accounts) return store_failure(accounts.error());
    auto found = std::ranges::find(*accounts, id, &contracts::Account::id);
    if (found == accounts->end())
        return std::unexpected(to_core_error(contracts::ProviderError::not_found()));
    return std::move(*found);
}

asio::awaitable<std::expected<accounts::HeldLane, CoreError>> lock_lane_for(accounts::AccountManager accounts,
                                                                            contracts::LocalId id) {
    co_return co_await accounts.lock_lane(id);
}

// The writing tasks run on the blocking pool and learn the new account's id only there; they wait for
// its lane by handing the asynchronous lock to the runtime and blocking on its answer. Pool threads
// are not the runtime's own threads, so the runtime is free to grant it meanwhile.
std::expected<accounts::HeldLane, CoreError> lock_lane_blocking(const accounts::AccountManager& accounts,
                                                                contracts::LocalId id,
                                                                const asio::any_io_executor& executor) {
    return asio::co_spawn(executor, lock_lane_for(accounts, id), asio::use_future).get();
}

// --- Writing a new account --------------------------------------------------------------------------

AccountResult write_new_account(accounts::AccountManager accounts, contracts::AccountSettings settings,
                                std::optional<contracts::SecretString> secret,
                                asio::any_io_executor executor) {
    const auto& store = accounts.store();
    auto inserted = store::accounts::insert_account(store, std::move(settings), std::nullopt);
    if (!inserted) return store_failure(inserted.error());
    const auto id = inserted->id;

    // Whatever fails after the row exists takes the row away again, so that no account is left that
    // cannot sign in; a failing rollback step is the failure answered.
    auto remove_row = [&](CoreError failure) -> AccountResult {
        if (auto removed = store::account_removal::remove_account(store, id, std::nullopt); !removed)
            return store_failure(removed.error());
        return std::unexpected(std::move(failure));
    };

    auto lane = lock_lane_blocking(accounts, id, executor);
    if (!lane) return remove_row(std::move(lane.error()));

    if (secret) {
        auto key = accounts.credential_key(id);
        if (auto put = accounts.vault()->put(key, *secret); !put) return remove_row(std::move(put.error()));
        if (auto referenced = store::accounts::set_credential_ref(store, id, key); !referenced) {
            // The row goes even when the item stays: an account without its credential is worse than
            // an item that nothing refers to.
            auto deleted = accounts.vault()->remove(key);
            auto removed = remove_row(to_core_error(referenced.error()));
            if (!deleted) return std::unexpected(std::move(deleted.error()));
            return removed;
        }
    }
    return listed(store, id);
}

AccountResult write_new_account_with_profiles(accounts::AccountManager accounts,
                                              contracts::AccountSettings settings,
                                              std::optional<contracts::SecretString> secret,
                                              AccountProfileSelection selection,
                                              asio::any_io_executor executor) {
    const auto& store = accounts.store();
    if (auto valid = store::account_setup_profiles::validate_account_profile_selection(store, selection);
        !valid)
        return store_failure(valid.error());
    auto reserved = store::account_setup_profiles::reserve_account_id(store);
    if (!reserved) return store_failure(reserved.error());
    const auto id = *reserved;

    auto lane = lock_lane_blocking(accounts, id, executor);
    if (!lane) return std::unexpected(std::move(lane.error()));

    std::optional<std::string> key;
    if (secret) {
        key = accounts.credential_key(id);
        if (auto put = accounts.vault()->put(*key, *secret); !put)
            return std::unexpected(std::move(put.error()));
    }
    auto committed = store::account_setup_profiles::commit_account_setup(store, id, std::move(settings), key,
                                                                         std::move(selection));
    if (!committed) {
        if (key) {
            if (auto deleted = accounts.vault()->remove(*key); !deleted)
                return std::unexpected(std::move(deleted.error()));
        }
        return store_failure(committed.error());
    }
    return std::move(*committed);
}

// --- New credentials and profiles of an existing account (the caller holds the account's lane) --------

AccountResult commit_credentials_and_profiles(accounts::AccountManager accounts, contracts::LocalId id,
                                              contracts::SecretString secret,
                                              AccountProfileSelection selection) {
    const auto& store = accounts.store();
    if (auto valid = store::account_setup_profiles::validate_account_profile_selection(store, selection);
        !valid)
        return store_failure(valid.error());
    if (auto settings = store::remote::account_settings(store, id); !settings)
        return store_failure(settings.error());

    auto key = accounts.credential_key(id);
    auto previous = accounts.vault()->get(key);
    if (!previous) return std::unexpected(std::move(previous.error()));
    if (auto put = accounts.vault()->put(key, secret); !put) return std::unexpected(std::move(put.error()));

    auto committed = store::account_setup_profiles::commit_account_credentials_and_profiles(
        store, id, key, std::move(selection));
    if (!committed) {
        // Put the keychain back as the store still describes it.
        auto accounts_now = store::account_rows::list_accounts(store);
        if (!accounts_now) return store_failure(accounts_now.error());
        bool exists = std::ranges::find(*accounts_now, id, &contracts::Account::id) != accounts_now->end();
        if (exists && *previous) {
            if (auto restored = accounts.vault()->put(key, **previous); !restored)
                return std::unexpected(std::move(restored.error()));
        } else if (auto deleted = accounts.vault()->remove(key); !deleted) {
            return std::unexpected(std::move(deleted.error()));
        }
        return store_failure(committed.error());
    }
    return listed(store, id);
}

// --- The checking work, abandoned when the attempt is cancelled -------------------------------------

struct Checked {
    contracts::AccountSettings settings;        // as the server confirmed them
    std::optional<contracts::LocalId> account;  // the account the set-up signs in again, if any
};

// The first stored account of the same kind whose address equals the verified one ignoring ASCII case
// and whose stored endpoints equal the verified ones exactly.
std::expected<std::optional<contracts::LocalId>, store::StoreError> matching_account(
    const store::Store& store, const contracts::AccountSettings& verified) {
    auto accounts = store::account_rows::list_accounts(store);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    for (const auto& account : *accounts) {
        if (account.kind != verified.kind || !equal_ignoring_ascii_case(account.email, verified.email))
            continue;
        auto settings = store::remote::account_settings(store, account.id);
        if (!settings) return std::unexpected(std::move(settings.error()));
        if (settings->endpoints == verified.endpoints) return account.id;
    }
    return std::nullopt;
}

asio::awaitable<std::expected<Checked, CoreError>> check(Core core, std::optional<contracts::LocalId> account,
                                                         std::optional<contracts::AccountSettings> given,
                                                         contracts::Credentials credentials) {
    std::optional<contracts::AccountSettings> settings;
    if (account) {
        auto removal = co_await check_remote_removal(core, *account);
        if (!removal) co_return std::unexpected(std::move(removal.error()));
        auto stored = co_await stored_settings(core, *account);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        settings = std::move(*stored);
    } else if (given) {
        settings = std::move(given);
    } else {
        co_return std::unexpected(CoreError::invalid(std::string(provide_account_settings)));
    }

    switch (settings->kind) {
        case contracts::AccountKind::MicrosoftGraph:
        case contracts::AccountKind::Gmail:
        case contracts::AccountKind::Local:
            // Google and Microsoft accounts are added through the browser sign-in.
            co_return std::unexpected(
                to_core_error(contracts::ProviderError::unsupported(std::string(supported_sign_in_route))));
        default:
            break;
    }

    auto verified = co_await scheduler::verify_account(core.scheduler->factory(), std::move(*settings),
                                                       std::move(credentials), core.clock);
    if (!verified) co_return std::unexpected(std::move(verified.error()));

    if (account) co_return Checked{.settings = std::move(*verified), .account = account};
    auto match = [store = core.store, candidate = *verified] { return matching_account(store, candidate); };
    auto found = co_await rt::blocking(std::move(match));
    if (!found) co_return std::unexpected(lost(storage_worker_stopped));
    if (!*found) co_return store_failure(found->error());
    co_return Checked{.settings = std::move(*verified), .account = **found};
}

asio::awaitable<bool> cancellation_seen(rt::watch::Receiver<bool>* cancel) {
    auto changed = co_await cancel->changed();
    co_return changed.has_value() || changed.error() == rt::watch::ChangedError::closed;
}

template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
}

// Runs `work` until it ends or the attempt's cancellation signal changes, whichever comes first; the
// loser is cancelled. nullopt when the cancellation won.
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(asio::awaitable<T> work,
                                                   rt::watch::Receiver<bool>& cancel) {
    if (cancel.borrow()) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto group = asio::experimental::make_parallel_group(
                     asio::co_spawn(strand, held(std::move(work)), asio::experimental::deferred),
                     asio::co_spawn(strand, cancellation_seen(&cancel), asio::experimental::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, work_error, result, watch_error, seen] = co_await std::move(group);
    if (order[0] == 1 && !watch_error && seen) co_return std::nullopt;
    if (work_error) std::rethrow_exception(work_error);
    co_return std::move(result);
}

// --- Writing an existing account's new credentials -------------------------------------------------

asio::awaitable<AccountResult> write_existing(Core core, contracts::LocalId id,
                                              contracts::Credentials credentials,
                                              std::optional<AccountProfileSelection> profiles) {
    if (!profiles) co_return co_await update_credential(core.accounts, id, std::move(credentials));

    auto secret = accounts::password_secret(credentials);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    if (!*secret)
        co_return std::unexpected(CoreError::invalid(std::string(accounts::enter_username_and_password)));

    auto lane = co_await core.accounts.lock_lane(id);
    if (!lane) co_return std::unexpected(std::move(lane.error()));
    auto commit = [accounts = core.accounts, id, record = std::move(**secret),
                   selection = std::move(*profiles),
                   held = std::make_shared<accounts::HeldLane>(std::move(*lane))] {
        auto committed = commit_credentials_and_profiles(accounts, id, record, selection);
        held->guard.unlock();
        return committed;
    };
    auto committed = co_await rt::blocking(std::move(commit));
    if (!committed) co_return std::unexpected(lost(credential_worker_stopped));
    co_return std::move(*committed);
}

}  // namespace

asio::awaitable<AccountResult> add_account(accounts::AccountManager accounts,
                                           contracts::AccountSettings settings,
                                           contracts::Credentials credentials,
                                           std::optional<AccountProfileSelection> profiles) {
    if (auto valid = accounts::validate_settings(settings); !valid)
        co_return std::unexpected(std::move(valid.error()));
    auto secret = accounts::password_secret(credentials);
    if (!secret) co_return std::unexpected(std::move(secret.error()));

    auto executor = co_await asio::this_coro::executor;
    auto write = [accounts, settings = std::move(settings), secret = std::move(*secret),
                  profiles = std::move(profiles), executor]() mutable -> AccountResult {
        if (profiles)
            return write_new_account_with_profiles(accounts, std::move(settings), std::move(secret),
                                                   std::move(*profiles), executor);
        return write_new_account(accounts, std::move(settings), std::move(secret), executor);
    };
    auto written = co_await rt::blocking(std::move(write));
    if (!written) co_return std::unexpected(lost(account_worker_stopped));
    co_return std::move(*written);
}

asio::awaitable<AccountResult> set_up_account(Core core, SetupRequest request) {
    if (request.profiles) {
        auto validate = [store = core.store, selection = *request.profiles] {
            return store::account_setup_profiles::validate_account_profile_selection(store, selection);
        };
        auto valid = co_await rt::blocking(std::move(validate));
        if (!valid) co_return std::unexpected(lost(storage_worker_stopped));
        if (!*valid) co_return store_failure(valid->error());
    }

    auto guard = core.setup_attempts->begin(request.attempt_id);
    if (!guard) co_return std::unexpected(std::move(guard.error()));

    // Nothing is written before save(): a cancellation up to there leaves no trace.
    auto checked = co_await unless_cancelled(
        check(core, request.account, std::move(request.settings), request.credentials),
        guard->cancellation());
    if (!checked) co_return std::unexpected(cancelled_error());
    if (!*checked) co_return std::unexpected(std::move(checked->error()));
    auto target = std::move(**checked);

    if (auto saving = guard->save(); !saving) co_return std::unexpected(std::move(saving.error()));

    std::optional<AccountResult> saved;
    if (target.account) {
        saved = co_await write_existing(core, *target.account, std::move(request.credentials),
                                        std::move(request.profiles));
    } else {
        saved = co_await add_account(core.accounts, std::move(target.settings),
                                     std::move(request.credentials), std::move(request.profiles));
    }
    if (!*saved) co_return std::unexpected(std::move(saved->error()));

    auto started = co_await start_account(core, (*saved)->id);
    if (!started) co_return std::unexpected(std::move(started.error()));
    request_configuration_sync(core);
    co_return std::move(**saved);
}

std::expected<bool, CoreError> cancel_account_setup(const Core& core, std::string_view attempt_id) {
    return core.setup_attempts->cancel(attempt_id);
}

}  // namespace quorvane::core::account_setup
