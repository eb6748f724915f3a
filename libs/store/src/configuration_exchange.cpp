/*
 * Switches configuration synchronization on or off, reports its state and handles the account side
 * of an exchange: removals still to be carried out and credentials still to be stored. The
 * generation in configuration_meta ties these together, because configure_sync raises it and
 * configuration_credential_saved accepts a result only for the current one. A caller therefore
 * takes the generation from configuration_state, does its work and passes the same number back.
 * Tombstones, the records keyed "deleted/" plus a UUID, decide whether an account is listed for
 * removal or offered for credentials.
 */
#include <quorvane/store/configuration_exchange.hpp>

#include <quorvane/store/configuration.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>

#include <quorvane/store/statements.hpp>

#include <limits>
#include <utility>

namespace quorvane::store::configuration {

// Raises the generation on every call, even when the switch and the directory stay the same. Work
// begun under generation 3 is then refused by ensure_generation once this has stored 4.
std::expected<void, StoreError> configure_sync(const Store& store, bool enabled,
                                               std::optional<std::string> directory) {
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    // A missing directory is bound as NULL, and coalesce then keeps the stored one, so
    // synchronization can be switched off and on without naming it again. The detail of the
    // earlier state is cleared because it no longer applies.
    auto updated = statements::execute(
        **connection,
        "UPDATE configuration_meta SET enabled=?1,directory=coalesce(?2,directory),"
        "generation=generation+1,state=?3,detail=NULL WHERE id=1",
        std::int64_t{enabled ? 1 : 0}, directory, std::string_view(enabled ? "waiting" : "off"));
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

// Reads the whole state from one row in one statement, so its fields belong together. A missing
// row is an error rather than a default state.
std::expected<ConfigurationState, StoreError> configuration_state(const Store& store) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::prepare(**connection,
                                   "SELECT device,enabled,directory,generation,state,last_exchange_at,detail "
                                   "FROM configuration_meta WHERE id=1");
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    auto found = row->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError(statements::no_rows_error()));
    auto device = row->text(0);
    auto enabled = row->flag(1);
    // Directory, last exchange time and detail may be NULL and become empty optionals; a NULL
    // there is not a failure.
    auto directory = row->get<std::optional<std::string>>(2);
    auto generation = row->int64(3);
    auto state = row->text(4);
    auto last = row->get<std::optional<std::int64_t>>(5);
    auto detail = row->get<std::optional<std::string>>(6);
    // The first failing column in column order.
    if (!device) return std::unexpected(StoreError(std::move(device.error())));
    if (!enabled) return std::unexpected(StoreError(std::move(enabled.error())));
    if (!directory) return std::unexpected(StoreError(std::move(directory.error())));
    if (!generation) return std::unexpected(StoreError(std::move(generation.error())));
    if (!state) return std::unexpected(StoreError(std::move(state.error())));
    if (!last) return std::unexpected(StoreError(std::move(last.error())));
    if (!detail) return std::unexpected(StoreError(std::move(detail.error())));
    return ConfigurationState{.device = std::move(*device),
                              .enabled = *enabled,
                              .directory = std::move(*directory),
                              .generation = *generation,
                              .state = std::move(*state),
                              .last_exchange_at = *last,
                              .detail = std::move(*detail)};
}

// Lists, in ascending id order, the local accounts that have a tombstone but are still linked to
// their UUID. An account leaves the list when its account_id becomes NULL. ensure_shared_removal
// tests the same condition for a single account, so the two queries must change together.
std::expected<std::vector<contracts::LocalId>, StoreError> configuration_pending_removals(
    const Store& store) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = (*connection)
                         ->prepare(
                             "SELECT account_id FROM configuration_accounts c JOIN configuration_records r "
                             "ON r.key='deleted/'||c.uuid "
                             "WHERE c.account_id IS NOT NULL ORDER BY account_id");
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto ids = read_rows(*statement, [](const sqlite::Statement& row) { return local_id(row, 0); });
    if (!ids) return std::unexpected(StoreError(std::move(ids.error())));
    return std::move(*ids);
}

// Gives what is needed to store credentials for one account. The result is nullopt when the
// account does not exist, has no configuration UUID or has a tombstone, so no credentials are set
// up for an account about to be removed.
std::expected<std::optional<ConfigurationAccount>, StoreError> configuration_credential_account(
    const Store& store, contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = statements::prepare(
        **connection,
        "SELECT c.uuid,a.settings_json,c.credential_sync_pending FROM configuration_accounts c JOIN accounts "
        "a ON "
        "a.id=c.account_id WHERE a.id=?1 AND NOT EXISTS(SELECT 1 FROM configuration_records r WHERE "
        "r.key='deleted/'||c.uuid)",
        account);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    auto found = row->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::optional<ConfigurationAccount>();
    auto uuid = row->text(0);
    if (!uuid) return std::unexpected(StoreError(std::move(uuid.error())));
    auto settings_text = row->text(1);
    if (!settings_text) return std::unexpected(StoreError(std::move(settings_text.error())));
    auto pending = row->int64(2);
    if (!pending) return std::unexpected(StoreError(std::move(pending.error())));
    // The column is read as 64 bits but the field holds 32. A value such as 2147483648 is one
    // above the maximum and is reported as out of range for column 2; the cast below would
    // otherwise change it silently.
    if (*pending < std::numeric_limits<std::int32_t>::min() ||
        *pending > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(StoreError(sqlite::Statement::out_of_range_error(2, *pending)));
    }
    auto settings = records::from_json<contracts::AccountSettings>(*settings_text);
    if (!settings) return std::unexpected(StoreError::Json{std::move(settings.error().message)});
    return std::optional<ConfigurationAccount>(
        ConfigurationAccount{.uuid = std::move(*uuid),
                             .settings = std::move(*settings),
                             .credential_sync_pending = static_cast<std::int32_t>(*pending)});
}

// Records the reference of a saved credential and clears the pending mark in one write callback.
// The generation is checked there too, ahead of both updates, so a result that arrives after
// configure_sync has run changes nothing.
std::expected<void, StoreError> configuration_credential_saved(const Store& store, contracts::LocalId account,
                                                               std::string credential_ref,
                                                               std::int64_t generation) {
    return statements::discard_value(store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            if (auto current = ensure_generation(connection, generation); !current) {
                return std::unexpected(std::move(current.error()));
            }
            auto changed = statements::execute(
                connection, "UPDATE accounts SET credential_ref=?2 WHERE id=?1", account, credential_ref);
            if (!changed) return std::unexpected(StoreError(std::move(changed.error())));
            // No changed row means that the account is gone, for example removed while the
            // credential was being saved. The pending mark is then left alone.
            if (*changed != 1) return std::unexpected(StoreError::not_found());
            auto marked = statements::execute(
                connection, "UPDATE configuration_accounts SET credential_sync_pending=0 WHERE account_id=?1",
                account);
            if (!marked) return std::unexpected(StoreError(std::move(marked.error())));
            return Written<std::monostate>{};
        }));
}

}  // namespace quorvane::store::configuration
