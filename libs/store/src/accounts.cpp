#include <quorvane/store/accounts.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/configuration.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/conventions.hpp>

#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <limits>
#include <map>
#include <utility>

namespace quorvane::store::accounts {

namespace {

// True when the text is a URL whose user-info part carries a password ("scheme://user:secret@host").
// The settings travel to other devices through the configuration records, so a secret must never
// reach them; the credential belongs in the keychain.
bool carries_password(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return false;
    auto authority = text.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return false;
    return authority.substr(0, at).find(':') != std::string_view::npos;
}

}  // namespace

std::string settings_json(const contracts::AccountSettings& settings) {
    return records::to_json(settings);
}

StoreChange account_changed(contracts::LocalId account) {
    return StoreChange{.folder_id = std::nullopt,
                       .ids = {account},
                       .account_id = account,
                       .action = ChangeAction::Changed,
                       .area = ChangeArea::Accounts};
}

void notify_account_changed(const Store& store, contracts::LocalId account) {
    store.notify_change(account_changed(account));
}

std::expected<contracts::LocalId, StoreError> next_account_id(sqlite::Connection& connection) {
    auto highest_row =
        statements::query_row<std::int64_t>(connection, "SELECT coalesce(max(id),0) FROM accounts");
    if (!highest_row) return std::unexpected(StoreError(std::move(highest_row.error())));
    auto counter = ids::read_counter(connection, account_sequence_key);
    if (!counter) return std::unexpected(std::move(counter.error()));
    const std::int64_t high = std::max(std::get<0>(*highest_row), *counter);
    if (high == std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(StoreError::invalid(account_ids_exhausted));
    }
    const std::int64_t next = high + 1;
    auto stored =
        statements::execute(connection,
                            "INSERT INTO settings(key,value_json) VALUES('internal.account_sequence',?1)\n"
                            "        ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json",
                            fmt::format("{}", next));
    if (!stored) return std::unexpected(StoreError(std::move(stored.error())));
    auto id = contracts::LocalId::from_row_id(next);
    if (!id) return std::unexpected(StoreError::invalid(id_not_positive));
    return *id;
}

std::expected<void, StoreError> insert_account_row(sqlite::Connection& connection,
                                                   const contracts::AccountSettings& settings,
                                                   const std::optional<std::string>& credential_ref,
                                                   contracts::LocalId account) {
    if (settings.kind == contracts::AccountKind::Local) {
        return std::unexpected(StoreError::invalid(local_account_exists));
    }
    for (const auto& [key, value] : settings.endpoints) {
        if (carries_password(value)) return std::unexpected(StoreError::invalid(settings_hold_password));
    }
    const auto days = settings.sync_window.days();
    auto inserted = statements::execute(
        connection,
        "INSERT INTO "
        "accounts(id,kind,display_name,email,colour,sync_window_days,settings_json,credential_ref,"
        "capabilities_json,created_at,sort_order) VALUES(?9,?1,?2,?3,?4,?5,?6,?7,?8,unixepoch(),(SELECT "
        "coalesce(max(sort_order),-1)+1 FROM accounts))",
        contracts::to_store_text(settings.kind), settings.display_name, settings.email, settings.colour,
        days ? std::optional<std::int64_t>(*days) : std::nullopt, settings_json(settings), credential_ref,
        records::to_json(contracts::CapabilitySet{}), account);
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
    return {};
}

std::expected<contracts::LocalId, StoreError> insert_new_account(
    sqlite::Connection& connection, const contracts::AccountSettings& settings,
    const std::optional<std::string>& credential_ref) {
    if (settings.kind == contracts::AccountKind::Local) {
        return std::unexpected(StoreError::invalid(local_account_exists));
    }
    auto id = next_account_id(connection);
    if (!id) return id;
    if (auto inserted = insert_account_row(connection, settings, credential_ref, *id); !inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    return id;
}

std::expected<std::string, sqlite::Error> account_kind(sqlite::Connection& connection,
                                                       contracts::LocalId account) {
    auto kind =
        statements::query_row<std::string>(connection, "SELECT kind FROM accounts WHERE id=?1", account);
    if (!kind) return std::unexpected(std::move(kind.error()));
    return std::move(std::get<0>(*kind));
}

std::expected<contracts::Account, StoreError> insert_account(const Store& store,
                                                             contracts::AccountSettings settings,
                                                             std::optional<std::string> credential_ref) {
    auto id = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            // Checked before the sequence is touched, so a refused Local insert spends no id.
            if (settings.kind == contracts::AccountKind::Local) {
                return std::unexpected(StoreError::invalid(local_account_exists));
            }
            auto account = insert_new_account(connection, settings, credential_ref);
            if (!account) return std::unexpected(std::move(account.error()));
            if (auto r = configuration::write_account_record(connection, *account); !r) {
                return std::unexpected(std::move(r.error()));
            }
            if (auto r = configuration::write_order_record(connection); !r)
                return std::unexpected(std::move(r.error()));
            return Written<contracts::LocalId>{*account, {account_changed(*account)}};
        });
    if (!id) return std::unexpected(std::move(id.error()));
    return account_rows::listed_account(store, *id);
}

std::expected<void, StoreError> set_credential_ref(const Store& store, contracts::LocalId account,
                                                   std::string credential_ref) {
    return statements::discard_value(store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto changed = statements::execute(
                connection, "UPDATE accounts SET credential_ref=?1 WHERE id=?2", credential_ref, account);
            if (!changed) return std::unexpected(StoreError(std::move(changed.error())));
            if (*changed != 1) return std::unexpected(StoreError::not_found());
            auto marked = statements::execute(
                connection, "UPDATE configuration_accounts SET credential_sync_pending=1 WHERE account_id=?1",
                account);
            if (!marked) return std::unexpected(StoreError(std::move(marked.error())));
            return Written<std::monostate>{};
        }));
}

std::expected<void, StoreError> set_connected(const Store& store, contracts::LocalId account,
                                              ConnectedAccount connected) {
    return statements::discard_value(store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto changed = statements::execute(connection,
                                               "UPDATE accounts SET "
                                               "capabilities_json=?2,status='connected',status_detail=NULL\n"
                                               "            WHERE id=?1 AND kind<>'local'",
                                               account, records::to_json(connected.capabilities));
            if (!changed) return std::unexpected(StoreError(std::move(changed.error())));
            if (*changed != 1) return std::unexpected(StoreError::not_found());

            // Signatures are edited locally and no provider reports them; keep them across reconnects
            // for the same address.
            using Signatures = std::pair<std::optional<std::string>, std::optional<std::string>>;
            std::map<std::string, Signatures> kept;
            auto stored = statements::prepare(
                connection, "SELECT email,signature_html,signature_text FROM identities WHERE account_id=?1",
                account);
            if (!stored) return std::unexpected(StoreError(std::move(stored.error())));
            for (;;) {
                auto row = stored->step();
                if (!row) return std::unexpected(StoreError(std::move(row.error())));
                if (!*row) break;
                auto email = stored->text(0);
                auto html = stored->get<std::optional<std::string>>(1);
                auto text = stored->get<std::optional<std::string>>(2);
                if (!email) return std::unexpected(StoreError(std::move(email.error())));
                if (!html) return std::unexpected(StoreError(std::move(html.error())));
                if (!text) return std::unexpected(StoreError(std::move(text.error())));
                kept[*email] = {std::move(*html), std::move(*text)};
            }
            auto removed =
                statements::execute(connection, "DELETE FROM identities WHERE account_id=?1", account);
            if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
            for (const auto& identity : connected.identities) {
                auto html = identity.signature_html;
                auto text = identity.signature_text;
                if (auto found = kept.find(identity.email); found != kept.end()) {
                    if (found->second.first) html = found->second.first;
                    if (found->second.second) text = found->second.second;
                }
                auto inserted = statements::execute(
                    connection,
                    "INSERT INTO "
                    "identities(account_id,name,email,reply_to,signature_html,signature_text,is_default)\n"
                    "                VALUES(?1,?2,?3,?4,?5,?6,?7)",
                    account, identity.name, identity.email, identity.reply_to, html, text,
                    std::int64_t{identity.is_default ? 1 : 0});
                if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
            }
            return Written<std::monostate>{std::monostate{}, {account_changed(account)}};
        }));
}

std::expected<void, StoreError> set_account_status(const Store& store, contracts::LocalId account,
                                                   contracts::AccountStatus status) {
    const auto text = account_rows::status_text(status);
    bool changed = false;
    {
        auto connection = store.write_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        // One statement in autocommit mode: a transaction would add nothing.
        auto updated = statements::execute(**connection,
                                           "UPDATE accounts SET status=?2,status_detail=?3 WHERE id=?1\n"
                                           "            AND (status IS NOT ?2 OR status_detail IS NOT ?3)",
                                           account, text.status, text.detail);
        if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
        if (*updated == 0) {
            auto exists = statements::query_row<bool>(
                **connection, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account);
            if (!exists) return std::unexpected(StoreError(std::move(exists.error())));
            if (!std::get<0>(*exists)) return std::unexpected(StoreError::not_found());
        }
        changed = *updated > 0;
    }  // connection and turn given back before the notice
    if (changed) notify_account_changed(store, account);
    return {};
}

}  // namespace quorvane::store::accounts
