#include "quorvane/core/sign_in_storage.hpp"

#include <utility>

#include "quorvane/core/google_accounts.hpp"
#include "quorvane/core/microsoft.hpp"

namespace quorvane::core::sign_in_storage {

using google_oauth::LockedState;

Blocking<GrantRead> read_google_grant(std::shared_ptr<CredentialVault> vault, std::string key,
                                      LockedState state) {
    auto work = [vault = std::move(vault), key = std::move(key), state = std::move(state)]() mutable {
        auto item = vault->get(key);
        return GrantRead{.state = std::move(state), .item = std::move(item)};
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<LockedState, CoreError>> write_google_grant(std::shared_ptr<CredentialVault> vault,
                                                                   std::string key,
                                                                   contracts::SecretString text,
                                                                   LockedState state) {
    auto work = [vault = std::move(vault), key = std::move(key), text = std::move(text),
                 state = std::move(state)]() mutable -> std::expected<LockedState, CoreError> {
        if (!vault->put(key, text)) {
            state.unlock();
            return std::unexpected(google_oauth::vault_error());
        }
        return std::move(state);
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<void, CoreError>> delete_google_grant(std::shared_ptr<CredentialVault> vault,
                                                             std::string key, LockedState state) {
    auto work = [vault = std::move(vault), key = std::move(key),
                 state = std::move(state)]() mutable -> std::expected<void, CoreError> {
        const auto removed = vault->remove(key);
        state.unlock();
        if (!removed) return std::unexpected(google_oauth::vault_error());
        return {};
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<void, CoreError>> delete_google_grant_unlocked(std::shared_ptr<CredentialVault> vault,
                                                                      std::string key) {
    auto work = [vault = std::move(vault), key = std::move(key)] { return vault->remove(key); };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<std::optional<store::google::GoogleIdentityRecord>, store::StoreError>>
read_google_identity(store::Store store, contracts::LocalId account) {
    auto work = [store = std::move(store), account] {
        return store::google::google_identity(store, account);
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<std::optional<store::microsoft::MicrosoftIdentityRecord>, store::StoreError>>
read_microsoft_identity(store::Store store, contracts::LocalId account) {
    auto work = [store = std::move(store), account] {
        return store::microsoft::microsoft_identity(store, account);
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<contracts::Account, CoreError>> save_google_sign_in(
    store::Store store, contracts::AccountSettings settings, std::string subject, std::string client_id,
    std::optional<contracts::LocalId> existing,
    std::optional<store::account_setup_profiles::AccountProfileSelection> selection) {
    auto work = [store = std::move(store), settings = std::move(settings), subject = std::move(subject),
                 client_id = std::move(client_id), existing,
                 selection = std::move(selection)]() mutable -> std::expected<contracts::Account, CoreError> {
        auto saved = store::google::save_google_account_with_profiles(
            store, std::move(settings), std::move(subject), std::move(client_id), existing,
            std::move(selection));
        if (!saved) return std::unexpected(to_core_error(saved.error()));
        return std::move(*saved);
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<void, store::StoreError>> forget_google_identity_row(store::Store store,
                                                                            contracts::LocalId account) {
    auto work = [store = std::move(store), account] {
        return store::google::forget_google_identity(store, account);
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<std::optional<json::Value>, store::StoreError>> read_google_provider_state(
    store::Store store, contracts::LocalId account, std::string key) {
    auto work = [store = std::move(store), account, key = std::move(key)]() mutable {
        return store::google::google_state(store, account, std::move(key));
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<bool, store::StoreError>> write_google_provider_state(
    store::Store store, contracts::LocalId account, std::string key, json::Value value, bool only_if_absent) {
    auto work = [store = std::move(store), account, key = std::move(key), value = std::move(value),
                 only_if_absent]() mutable {
        return store::google::put_google_state(store, account, std::move(key), std::move(value),
                                               only_if_absent);
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<MicrosoftGrantRead> read_microsoft_grant(std::shared_ptr<CredentialVault> vault, std::string key,
                                                  rt::AsyncMutex::Guard refresh) {
    auto work = [vault = std::move(vault), key = std::move(key), refresh = std::move(refresh)]() mutable {
        auto item = vault->get(key);
        return MicrosoftGrantRead{.refresh = std::move(refresh), .item = std::move(item)};
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<void, CoreError>> write_microsoft_grant(std::shared_ptr<CredentialVault> vault,
                                                               std::string key, contracts::SecretString text,
                                                               rt::AsyncMutex::Guard refresh) {
    auto work = [vault = std::move(vault), key = std::move(key), text = std::move(text),
                 refresh = std::move(refresh)]() mutable {
        auto written = vault->put(key, text);
        refresh.unlock();
        return written;
    };
    co_return co_await rt::blocking(std::move(work));
}

namespace {

std::expected<contracts::Account, CoreError> save_microsoft_now(const store::Store& store,
                                                                CredentialVault& vault,
                                                                MicrosoftSignIn sign_in) {
    const std::string key = microsoft::key(store.profile_namespace(), sign_in.user_id, sign_in.client_id);
    auto previous = vault.get(key);
    if (!previous) return std::unexpected(std::move(previous.error()));

    const microsoft::Grant grant{.client = sign_in.client_id,
                                 .user = sign_in.user_id,
                                 .email = sign_in.email,
                                 .refresh = std::move(sign_in.refresh_token)};
    auto text = grant.to_json();
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = vault.put(key, *text); !written) return std::unexpected(std::move(written.error()));

    auto saved = store::microsoft::save_microsoft_account(store, std::move(sign_in.settings), sign_in.user_id,
                                                          sign_in.client_id, key, sign_in.existing);
    if (!saved) {
        // The account could not be kept: the key holds what it held before this sign-in.
        const auto restored = *previous ? vault.put(key, **previous) : vault.remove(key);
        if (!restored) return std::unexpected(restored.error());
        return std::unexpected(to_core_error(saved.error()));
    }
    if (auto connected = store::accounts::set_connected(store, saved->id, std::move(sign_in.connected));
        !connected)
        return std::unexpected(to_core_error(connected.error()));
    return std::move(*saved);
}

}  // namespace

Blocking<std::expected<contracts::Account, CoreError>> save_microsoft_sign_in(
    store::Store store, std::shared_ptr<CredentialVault> vault, MicrosoftSignIn sign_in) {
    // One task for every step, so that nothing else of the flow sees the vault between them.
    auto work = [store = std::move(store), vault = std::move(vault), sign_in = std::move(sign_in)]() mutable {
        return save_microsoft_now(store, *vault, std::move(sign_in));
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<void, CoreError>> forget_microsoft_grant(store::Store store,
                                                                std::shared_ptr<CredentialVault> vault,
                                                                contracts::LocalId account) {
    auto work = [store = std::move(store), vault = std::move(vault),
                 account]() -> std::expected<void, CoreError> {
        auto identity = store::microsoft::microsoft_identity(store, account);
        if (!identity) return std::unexpected(to_core_error(identity.error()));
        if (!*identity) return {};
        return vault->remove(
            microsoft::key(store.profile_namespace(), (*identity)->user_id, (*identity)->client_id));
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<void, CoreError>> open_google_sign_in_page(browser::Opener opener, std::string url) {
    auto work = [opener = std::move(opener), url = std::move(url)] {
        return google_accounts::open_google_browser(opener, url);
    };
    co_return co_await rt::blocking(std::move(work));
}

Blocking<std::expected<void, CoreError>> open_microsoft_sign_in_page(browser::Opener opener,
                                                                     std::string url) {
    auto work = [opener = std::move(opener), url = std::move(url)] {
        return microsoft::open_browser(opener, url);
    };
    co_return co_await rt::blocking(std::move(work));
}

}  // namespace quorvane::core::sign_in_storage
