#include "quorvane/core/account_manager.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quorvane/core/google_oauth_registration.hpp"
#include "quorvane/core/password_record.hpp"
#include "quorvane/core/settings.hpp"
#include "quorvane/json/writer.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/account_rows.hpp"
#include "quorvane/store/accounts.hpp"
#include "quorvane/store/configuration_exchange.hpp"
#include "quorvane/text/utf8.hpp"

namespace quorvane::core::accounts {

namespace {

using contracts::AccountKind;
using contracts::LocalId;
using contracts::ProviderError;
using contracts::SecretString;

std::unexpected<CoreError> fail(CoreError error) {
    return std::unexpected(std::move(error));
}
std::unexpected<CoreError> fail(const store::StoreError& error) {
    return std::unexpected(to_core_error(error));
}
std::unexpected<CoreError> fail_with(std::string_view message) {
    return std::unexpected(CoreError::invalid(std::string(message)));
}

CoreError sign_in_required() {
    return to_core_error(ProviderError::auth(contracts::AuthKind::SignInRequired));
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool has_control_character(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto c = text::decode_next(rest);
        if (!c) {
            // Not UTF-8: the record writer refuses it with its own text.
            rest.remove_prefix(1);
            continue;
        }
        if (is_control(*c)) return true;
    }
    return false;
}

std::string_view kind_name(AccountKind kind) {
    for (const auto& names : contracts::account_kind_names) {
        if (names.kind == kind) return names.name;
    }
    return {};
}

std::shared_ptr<google_oauth::GoogleRuntime> built_in_google_runtime(
    const store::Store& store, const std::shared_ptr<CredentialVault>& vault) {
    // Without a usable registration Google sign-in is simply unavailable; nothing else depends on it.
    auto registration = google_oauth::built_in_client_config();
    if (!registration || !*registration) return nullptr;
    auto authorization =
        google_oauth::GoogleAuthorization::create(**registration, vault, store.profile_namespace());
    if (!authorization) return nullptr;
    return std::make_shared<google_oauth::GoogleRuntime>(std::move(*authorization));
}

}  // namespace

AccountManager::AccountManager(store::Store store, std::shared_ptr<CredentialVault> vault)
    : AccountManager(store, vault, built_in_google_runtime(store, vault)) {}

AccountManager::AccountManager(store::Store store, std::shared_ptr<CredentialVault> vault,
                               std::shared_ptr<google_oauth::GoogleRuntime> google_runtime)
    : store_(std::move(store)),
      vault_(std::move(vault)),
      shared_(std::make_shared<Shared>()),
      google_runtime_(std::move(google_runtime)) {}

// --- Lanes and keys -------------------------------------------------------------------------------

std::expected<Lane, CoreError> AccountManager::vault_lane(LocalId account) const {
    std::lock_guard lock(shared_->lanes_mutex);
    std::erase_if(shared_->lanes, [](const auto& entry) { return entry.second.expired(); });
    if (auto found = shared_->lanes.find(account); found != shared_->lanes.end()) {
        if (auto lane = found->second.lock()) return lane;
    }
    auto lane = std::make_shared<rt::AsyncMutex>();
    shared_->lanes.insert_or_assign(account, lane);
    return lane;
}

asio::awaitable<std::expected<HeldLane, CoreError>> AccountManager::lock_lane(LocalId account) const {
    auto lane = vault_lane(account);
    if (!lane) co_return fail(std::move(lane.error()));
    auto guard = co_await (*lane)->lock();
    if (!guard) co_return fail_with(credential_access_unavailable);
    co_return HeldLane{.lane = std::move(*lane), .guard = std::move(*guard)};
}

std::size_t AccountManager::lane_entries() const {
    std::lock_guard lock(shared_->lanes_mutex);
    return shared_->lanes.size();
}

std::string AccountManager::credential_key(LocalId account) const {
    return accounts::credential_key(store_.profile_namespace(), account);
}

// --- Loading and writing --------------------------------------------------------------------------

asio::awaitable<std::expected<contracts::Credentials, CoreError>> AccountManager::load_credential(
    LocalId account) const {
    const AccountManager self = *this;  // the caller's manager may be gone when the task ends
    auto held = co_await self.lock_lane(account);
    if (!held) co_return fail(std::move(held.error()));
    auto work = [self, account, lane = std::move(*held)]() mutable {
        const HeldLane holding = std::move(lane);  // released when the task ends, whatever its outcome
        return self.load_credential_holding_lane(account);
    };
    co_return co_await rt::blocking_or(std::move(work),
                                       CoreError::invalid(std::string(credential_worker_stopped)));
}

std::expected<contracts::Credentials, CoreError> AccountManager::load_credential_holding_lane(
    LocalId account) const {
    auto listed = store::account_rows::listed_account(store_, account);
    if (!listed) return fail(listed.error());
    switch (listed->kind) {
        case AccountKind::MicrosoftGraph:
        case AccountKind::Gmail:
        case AccountKind::Local:
            // Browser grants, or no sign-in at all: nothing of theirs is a password record.
            return contracts::Credentials::None{};
        default:
            break;
    }

    // A failed exchange leaves the local credential usable; the detail tells the user why the shared
    // copy is behind. Its own failure changes nothing for the load.
    bool exchanged = false;
    if (auto exchange = exchange_credential(*listed); !exchange) {
        (void)set_credential_detail(store_, credential_detail_unavailable);
    } else if (*exchange) {
        (void)set_credential_detail(store_, std::nullopt);
        exchanged = true;
    }

    const std::string key = credential_key(account);
    if (!exchanged && listed->credential_ref != key) {
        if (auto forgotten = forget_credential_attempt(account); !forgotten) return fail(forgotten.error());
        return fail(sign_in_required());
    }
    auto stored = vault_->get(key);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) {
        if (auto forgotten = forget_credential_attempt(account); !forgotten) return fail(forgotten.error());
        return fail(sign_in_required());
    }
    auto record = PasswordRecord::from_json((*stored)->reveal());
    if (!record) return fail(std::move(record.error()));
    if (!record->is_usable()) return fail(sign_in_required());
    if (auto remembered = remember_credential_attempt(account, (*stored)->reveal()); !remembered) {
        return fail(remembered.error());
    }
    return contracts::Credentials::Password{.username = std::move(record->username),
                                            .password = std::move(record->password)};
}

std::expected<contracts::Account, CoreError> AccountManager::write_credential(
    LocalId account, const SecretString& record_text) const {
    auto listed = store::account_rows::listed_account(store_, account);
    if (!listed) return fail(listed.error());
    if (listed->kind == AccountKind::Local) return fail_with(local_needs_no_credentials);

    const std::string key = credential_key(account);
    if (auto put = vault_->put(key, record_text); !put) return fail(std::move(put.error()));
    if (auto referenced = store::accounts::set_credential_ref(store_, account, key); !referenced) {
        // An account that vanished meanwhile must not leave a secret behind; any other failure keeps
        // the item, which the account's next write replaces.
        if (referenced.error().is<store::StoreError::NotFound>()) {
            if (auto removed = vault_->remove(key); !removed) return fail(std::move(removed.error()));
        }
        return fail(referenced.error());
    }
    auto updated = store::account_rows::listed_account(store_, account);
    if (!updated) return fail(updated.error());
    return std::move(*updated);
}

// --- Exchange with the shared copy ------------------------------------------------------------------

std::expected<std::optional<contracts::Fingerprint>, CoreError> AccountManager::exchange_credential(
    const contracts::Account& account) const {
    auto state = store::configuration::configuration_state(store_);
    if (!state) return fail(state.error());
    if (!state->enabled) return std::nullopt;
    if (!vault_->supports_shared()) return std::nullopt;
    auto configured = store::configuration::configuration_credential_account(store_, account.id);
    if (!configured) return fail(configured.error());
    if (!*configured) return std::nullopt;
    auto shared_item = shared::shared_key((*configured)->uuid, (*configured)->settings);
    if (!shared_item) return fail(std::move(shared_item.error()));
    const std::string key = credential_key(account.id);
    const std::int64_t generation = state->generation;

    SecretString text;
    if ((*configured)->credential_sync_pending == 1) {
        // The local record is newer: share it.
        if (account.credential_ref != key) return std::nullopt;
        auto local = vault_->get(key);
        if (!local) return fail(std::move(local.error()));
        if (!*local) return std::nullopt;
        if (auto checked = check_shared_record((*local)->reveal()); !checked) return fail(checked.error());
        auto enabled = still_enabled(generation);
        if (!enabled) return fail(std::move(enabled.error()));
        if (!*enabled) return std::nullopt;
        if (auto put = vault_->put_shared(*shared_item, **local); !put) return fail(std::move(put.error()));
        text = std::move(**local);
    } else {
        // Take the shared record, unless it is the one this account already loaded.
        auto remote = vault_->get_shared(*shared_item);
        if (!remote) return fail(std::move(remote.error()));
        if (!*remote) return std::nullopt;
        if (auto checked = check_shared_record((*remote)->reveal()); !checked) return fail(checked.error());
        const auto digest = contracts::Fingerprint::sha256((*remote)->reveal());
        if (account.credential_ref == key) {
            auto attempted = credential_was_attempted(account.id, digest);
            if (!attempted) return fail(std::move(attempted.error()));
            if (*attempted) return digest;
        }
        auto enabled = still_enabled(generation);
        if (!enabled) return fail(std::move(enabled.error()));
        if (!*enabled) return std::nullopt;
        if (auto put = vault_->put(key, **remote); !put) return fail(std::move(put.error()));
        text = std::move(**remote);
    }
    if (auto saved =
            store::configuration::configuration_credential_saved(store_, account.id, key, generation);
        !saved) {
        return fail(saved.error());
    }
    return contracts::Fingerprint::sha256(text.reveal());
}

std::expected<bool, CoreError> AccountManager::still_enabled(std::int64_t generation) const {
    auto state = store::configuration::configuration_state(store_);
    if (!state) return fail(state.error());
    return state->enabled && state->generation == generation;
}

std::expected<bool, CoreError> AccountManager::credential_was_attempted(
    LocalId account, const contracts::Fingerprint& digest) const {
    std::lock_guard lock(shared_->attempts_mutex);
    const auto found = shared_->attempts.find(account);
    return found != shared_->attempts.end() && found->second == digest;
}

std::expected<void, CoreError> AccountManager::remember_credential_attempt(
    LocalId account, std::string_view record_text) const {
    if (!vault_->supports_shared()) return {};
    const auto digest = contracts::Fingerprint::sha256(record_text);
    std::lock_guard lock(shared_->attempts_mutex);
    shared_->attempts.insert_or_assign(account, digest);
    return {};
}

std::expected<void, CoreError> AccountManager::forget_credential_attempt(LocalId account) const {
    std::lock_guard lock(shared_->attempts_mutex);
    shared_->attempts.erase(account);
    return {};
}

// --- Free functions -------------------------------------------------------------------------------

std::expected<std::optional<SecretString>, CoreError> password_secret(
    const contracts::Credentials& credentials) {
    if (credentials.is<contracts::Credentials::None>()) return std::nullopt;
    if (credentials.is<contracts::Credentials::Bearer>()) {
        return fail(to_core_error(ProviderError::unsupported("OAuth account setup")));
    }
    const auto& typed = std::get<contracts::Credentials::Password>(credentials.value());
    // The user name is kept as typed; only its blankness is judged without the surrounding spaces.
    if (text::trim_white_space(typed.username.reveal()).empty() ||
        has_control_character(typed.username.reveal()) || typed.password.empty()) {
        return fail_with(enter_username_and_password);
    }
    const PasswordRecord record{
        .version = password_record_version, .username = typed.username, .password = typed.password};
    auto text = record.to_json();
    if (!text) return fail(std::move(text.error()));
    return std::move(*text);
}

}  // namespace quorvane::core::accounts

namespace quorvane::core::accounts::shared {

std::expected<std::string, CoreError> shared_key(std::string_view configuration_id,
                                                 const contracts::AccountSettings& settings) {
    // Text that is not UTF-8 has no JSON form, so it cannot identify the account.
    const auto unwritable = [](std::string_view value) { return !text::is_valid_utf8(value); };
    if (unwritable(settings.email) || std::ranges::any_of(settings.endpoints, [&](const auto& entry) {
            return unwritable(entry.first) || unwritable(entry.second);
        })) {
        return std::unexpected(CoreError::invalid("Could not identify the shared account"));
    }
    std::string identity;
    identity.reserve(128);
    json::Writer writer(identity);
    writer.begin_array();
    writer.string(kind_name(settings.kind));
    writer.string(settings.email);
    writer.begin_object();
    for (const auto& [key, value] : settings.endpoints) {  // std::map: ascending byte order
        writer.key(key);
        writer.string(value);
    }
    writer.end_object();
    writer.end_array();
    return fmt::format("quorvane/account-{}/{}/password-v1", configuration_id,
                       contracts::Fingerprint::sha256(identity).hex());
}

}  // namespace quorvane::core::accounts::shared
