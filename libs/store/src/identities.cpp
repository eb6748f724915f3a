#include <quorvane/store/identities.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/configuration.hpp>
#include <quorvane/store/records/conventions.hpp>

#include <quorvane/store/statements.hpp>

#include <utility>

namespace quorvane::store::google {

std::expected<std::optional<GoogleIdentityRecord>, StoreError> google_identity(const Store& store,
                                                                               contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::prepare(
        **connection, "SELECT subject,email,client_id FROM google_accounts WHERE account_id=?1", account);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    auto found = row->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::optional<GoogleIdentityRecord>();
    GoogleIdentityRecord record;
    for (auto [index, field] : {std::pair{0, &record.subject}, {1, &record.email}, {2, &record.client_id}}) {
        auto text = row->text(index);
        if (!text) return std::unexpected(StoreError(std::move(text.error())));
        *field = std::move(*text);
    }
    return std::optional<GoogleIdentityRecord>(std::move(record));
}

std::expected<void, StoreError> forget_google_identity(const Store& store, contracts::LocalId account) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto removed =
        statements::execute(**connection, "DELETE FROM google_accounts WHERE account_id=?1", account);
    if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
    return {};
}

std::expected<std::optional<json::Value>, StoreError> google_state(const Store& store,
                                                                   contracts::LocalId account,
                                                                   std::string key) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto text = statements::absent_when_no_row(statements::query_row<std::string>(
        **connection, "SELECT value_json FROM google_provider_state WHERE account_id=?1 AND key=?2", account,
        key));
    if (!text) return std::unexpected(StoreError(std::move(text.error())));
    if (!*text) return std::optional<json::Value>();
    auto value = records::from_json<json::Value>(std::get<0>(**text));
    if (!value) return std::unexpected(StoreError::Json{std::move(value.error().message)});
    return std::optional<json::Value>(std::move(*value));
}

std::expected<bool, StoreError> put_google_state(const Store& store, contracts::LocalId account,
                                                 std::string key, json::Value value, bool reserve) {
    const std::string text = records::to_json(value);
    if (key.size() > max_state_key_bytes || text.size() > max_state_value_bytes) {
        return std::unexpected(StoreError::invalid(state_exceeds_limits));
    }
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    const std::string_view sql =
        reserve ? "INSERT INTO google_provider_state(account_id,key,value_json) VALUES(?1,?2,?3) ON "
                  "CONFLICT(account_id,key) DO NOTHING"
                : "INSERT INTO google_provider_state(account_id,key,value_json) VALUES(?1,?2,?3) ON "
                  "CONFLICT(account_id,key) DO UPDATE SET value_json=excluded.value_json";
    auto changed = statements::execute(**connection, sql, account, key, text);
    if (!changed) return std::unexpected(StoreError(std::move(changed.error())));
    return *changed == 1;
}

std::expected<contracts::Account, StoreError> save_google_account_with_profiles(
    const Store& store, contracts::AccountSettings settings, std::string subject, std::string client_id,
    std::optional<contracts::LocalId> existing,
    std::optional<account_setup_profiles::AccountProfileSelection> selection) {
    if (existing && selection) return std::unexpected(StoreError::invalid(selection_only_when_adding));
    if (settings.kind != contracts::AccountKind::Gmail || subject.empty() ||
        subject.size() > max_subject_bytes || client_id.size() > max_client_id_bytes) {
        return std::unexpected(StoreError::invalid(invalid_google_identity));
    }
    auto saved = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            contracts::LocalId account = existing.value_or(*contracts::LocalId::from_row_id(1));
            if (existing) {
                auto still = statements::query_row<bool>(connection,
                                                         "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1 "
                                                         "AND kind='gmail' AND lower(email)=lower(?2))",
                                                         account, settings.email);
                if (!still) return std::unexpected(StoreError(std::move(still.error())));
                if (!std::get<0>(*still))
                    return std::unexpected(StoreError::conflict(google_account_changed));
                // The same check as for Microsoft accounts: a reconnect must be the person and OAuth
                // client that signed in before, or another mailbox would take over this account's data.
                auto other = statements::query_row<bool>(
                    connection,
                    "SELECT EXISTS(SELECT 1 FROM google_accounts WHERE account_id=?1 AND (subject<>?2 OR "
                    "client_id<>?3))",
                    account, subject, client_id);
                if (!other) return std::unexpected(StoreError(std::move(other.error())));
                if (std::get<0>(*other))
                    return std::unexpected(StoreError::conflict(google_identity_changed));
            } else {
                auto taken = statements::query_row<bool>(
                    connection,
                    "SELECT EXISTS(SELECT 1 FROM accounts WHERE kind='gmail' AND lower(email)=lower(?1))",
                    settings.email);
                if (!taken) return std::unexpected(StoreError(std::move(taken.error())));
                if (std::get<0>(*taken)) return std::unexpected(StoreError::conflict(google_account_exists));
                auto inserted = accounts::insert_new_account(connection, settings, std::nullopt);
                if (!inserted) return std::unexpected(std::move(inserted.error()));
                account = *inserted;
            }
            auto identity = statements::execute(
                connection,
                "INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES(?1,?2,?3,?4) ON "
                "CONFLICT(account_id) DO UPDATE SET "
                "subject=excluded.subject,email=excluded.email,client_id=excluded."
                "client_id",
                account, subject, settings.email, client_id);
            if (!identity) return std::unexpected(StoreError(std::move(identity.error())));
            if (auto r = configuration::write_account_record(connection, account); !r) {
                return std::unexpected(std::move(r.error()));
            }
            if (selection) {
                if (auto r = account_setup_profiles::apply_profile_selection(connection, account, *selection);
                    !r) {
                    return std::unexpected(std::move(r.error()));
                }
            }
            if (auto r = configuration::write_order_record(connection); !r)
                return std::unexpected(std::move(r.error()));
            Written<contracts::LocalId> written{account, {accounts::account_changed(account)}};
            if (selection) written.changes.push_back(account_setup_profiles::setup_changed());
            return written;
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return account_rows::listed_account(store, *saved);
}

}  // namespace quorvane::store::google

namespace quorvane::store::microsoft {

std::expected<std::optional<MicrosoftIdentityRecord>, StoreError> microsoft_identity(
    const Store& store, contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::prepare(
        **connection, "SELECT user_id,client_id FROM microsoft_accounts WHERE account_id=?1", account);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    auto found = row->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::optional<MicrosoftIdentityRecord>();
    auto user = row->text(0);
    if (!user) return std::unexpected(StoreError(std::move(user.error())));
    auto client = row->text(1);
    if (!client) return std::unexpected(StoreError(std::move(client.error())));
    return std::optional<MicrosoftIdentityRecord>(
        MicrosoftIdentityRecord{std::move(*user), std::move(*client)});
}

std::expected<contracts::Account, StoreError> save_microsoft_account(
    const Store& store, contracts::AccountSettings settings, std::string user_id, std::string client_id,
    std::optional<std::string> credential_ref, std::optional<contracts::LocalId> existing) {
    const auto fits = [](const std::string& text) {
        return !text.empty() && text.size() <= max_identity_bytes;
    };
    if (settings.kind != contracts::AccountKind::MicrosoftGraph || !fits(user_id) || !fits(client_id)) {
        return std::unexpected(StoreError::invalid(invalid_microsoft_identity));
    }
    auto saved = store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<contracts::LocalId>, StoreError> {
            contracts::LocalId account = existing.value_or(*contracts::LocalId::from_row_id(1));
            if (existing) {
                auto same =
                    statements::query_row<bool>(connection,
                                                "SELECT EXISTS(SELECT 1 FROM microsoft_accounts WHERE "
                                                "account_id=?1 AND user_id=?2 AND client_id=?3)",
                                                account, user_id, client_id);
                if (!same) return std::unexpected(StoreError(std::move(same.error())));
                if (!std::get<0>(*same))
                    return std::unexpected(StoreError::conflict(microsoft_identity_changed));
            } else {
                auto taken = statements::query_row<bool>(
                    connection,
                    "SELECT EXISTS(SELECT 1 FROM microsoft_accounts WHERE user_id=?1 AND client_id=?2)",
                    user_id, client_id);
                if (!taken) return std::unexpected(StoreError(std::move(taken.error())));
                if (std::get<0>(*taken))
                    return std::unexpected(StoreError::conflict(microsoft_account_exists));
                auto inserted = accounts::insert_new_account(connection, settings, credential_ref);
                if (!inserted) return std::unexpected(std::move(inserted.error()));
                account = *inserted;
            }
            auto identity =
                statements::execute(connection,
                                    "INSERT INTO microsoft_accounts(account_id,user_id,client_id) "
                                    "VALUES(?1,?2,?3) ON CONFLICT(account_id) DO NOTHING",
                                    account, user_id, client_id);
            if (!identity) return std::unexpected(StoreError(std::move(identity.error())));
            if (auto r = configuration::write_account_record(connection, account); !r) {
                return std::unexpected(std::move(r.error()));
            }
            if (auto r = configuration::write_order_record(connection); !r)
                return std::unexpected(std::move(r.error()));
            return Written<contracts::LocalId>{account, {accounts::account_changed(account)}};
        });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return account_rows::listed_account(store, *saved);
}

}  // namespace quorvane::store::microsoft
