/*
 * Turns accounts, their order and the preferences into keyed JSON records, each stamped with a
 * revision counter and a device id. The account, order and deletion writers read local tables,
 * build a key and a value and hand both to write_record, which takes the next revision from the
 * single configuration_meta row. That row must exist before a record can be written, so initialize
 * inserts it first, then writes the accounts before the order that refers to their UUIDs. The
 * functions work on the caller's connection and open no transaction, so their steps stand or fall
 * together only inside one that the caller holds.
 */
#include <quorvane/store/configuration.hpp>

#include <quorvane/store/account_rows.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_readers.hpp>

#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorvane::store::configuration {

namespace {

// Keeps only the message of the parse error, so callers handle SQL and JSON failures through the
// one StoreError type.
StoreError json_error(json::Error error) {
    return StoreError::Json{std::move(error.message)};
}

std::expected<json::Value, StoreError> parse_value(std::string_view text) {
    auto value = records::from_json<json::Value>(text);
    if (!value) return std::unexpected(json_error(std::move(value.error())));
    return std::move(*value);
}

// The configuration UUID of the account, or nullopt when it has none yet.
std::expected<std::optional<std::string>, StoreError> account_uuid(sqlite::Connection& connection,
                                                                   contracts::LocalId account) {
    auto uuid = statements::absent_when_no_row(statements::query_row<std::string>(
        connection, "SELECT uuid FROM configuration_accounts WHERE account_id=?1", account));
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    // No row is an ordinary answer: write_account_record then makes a UUID, and
    // write_deletion_record has nothing to do.
    if (!*uuid) return std::optional<std::string>();
    return std::optional<std::string>(std::move(std::get<0>(**uuid)));
}

}  // namespace

// Takes 16 random bytes from SQLite and formats them as a lower-case UUID of 36 characters.
// Nothing is stored here; the caller inserts the result.
std::expected<std::string, StoreError> new_uuid(sqlite::Connection& connection) {
    auto bytes = statements::query_row<sqlite::Bytes>(connection, "SELECT randomblob(16)");
    if (!bytes) return std::unexpected(StoreError(std::move(bytes.error())));
    auto& b = std::get<0>(*bytes);
    // The high half of byte 6 is replaced and its low half stays random: 0xab becomes 0x0b, then
    // 0x4b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    // Only the top two bits are fixed, to binary 10: 0xff becomes 0x3f, then 0xbf.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // A dash goes in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", b[i]);
    }
    return text;
}

// Inserts or replaces the record under the key, with a fresh revision and this device as its
// writer. The comparison with the stored value comes first, so an unchanged value succeeds without
// touching the counter, even when the revision limit is reached.
std::expected<void, StoreError> write_record(sqlite::Connection& connection, std::string_view key,
                                             const json::Value& value) {
    auto stored = statements::absent_when_no_row(statements::query_row<std::string>(
        connection, "SELECT value_json FROM configuration_records WHERE key=?1", key));
    if (!stored) return std::unexpected(StoreError(std::move(stored.error())));
    if (*stored) {
        // Parsed values are compared rather than text, so a difference in spacing alone does not
        // count as a change. Stored text that does not parse stops the write.
        auto old = parse_value(std::get<0>(**stored));
        if (!old) return std::unexpected(std::move(old.error()));
        // Equal values keep their revision, so other devices are not told of a change that is none.
        if (*old == value) return {};
    }
    auto meta = statements::prepare(connection, "SELECT counter,device FROM configuration_meta WHERE id=1");
    if (!meta) return std::unexpected(StoreError(std::move(meta.error())));
    auto row = meta->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return std::unexpected(StoreError(statements::no_rows_error()));
    auto counter = meta->int64(0);
    if (!counter) return std::unexpected(StoreError(std::move(counter.error())));
    auto device = meta->text(1);
    if (!device) return std::unexpected(StoreError(std::move(device.error())));
    // Ends the read of the meta row before the same row is updated below.
    meta->reset();
    // A counter equal to last_revision_before_limit may still be raised once; the next changed
    // value is then refused.
    if (*counter > last_revision_before_limit)
        return std::unexpected(StoreError::invalid(revision_limit_reached));
    // The same number goes into the meta row and the record: with a counter of 7, both hold 8. No
    // two changed records therefore share a revision from this counter.
    const std::int64_t revision = *counter + 1;
    auto raised =
        statements::execute(connection, "UPDATE configuration_meta SET counter=?1 WHERE id=1", revision);
    if (!raised) return std::unexpected(StoreError(std::move(raised.error())));
    auto written = statements::execute(
        connection,
        "INSERT INTO configuration_records(key,counter,device,value_json) VALUES(?1,?2,?3,?4) ON "
        "CONFLICT(key) DO "
        "UPDATE SET counter=excluded.counter,device=excluded.device,value_json=excluded.value_json",
        key, revision, *device, records::to_json(value));
    if (!written) return std::unexpected(StoreError(std::move(written.error())));
    return {};
}

// Publishes the account's settings under "account/" plus its UUID, making and storing that UUID on
// the first call. Later calls find the same UUID, so the key stays stable while the settings
// change.
std::expected<void, StoreError> write_account_record(sqlite::Connection& connection,
                                                     contracts::LocalId account) {
    auto row =
        statements::prepare(connection, "SELECT kind,settings_json FROM accounts WHERE id=?1", account);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    auto found = row->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError(statements::no_rows_error()));
    auto kind = row->text(0);
    if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
    // A local account is never shared: it gets neither a UUID nor a record, and that counts as
    // success.
    if (*kind == "local") return {};
    auto settings = row->text(1);
    if (!settings) return std::unexpected(StoreError(std::move(settings.error())));
    row->reset();

    auto uuid = account_uuid(connection, account);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    if (!*uuid) {
        auto made = new_uuid(connection);
        if (!made) return std::unexpected(std::move(made.error()));
        auto inserted = statements::execute(
            connection, "INSERT INTO configuration_accounts(uuid,account_id) VALUES(?1,?2)", *made, account);
        if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
        *uuid = std::move(*made);
    }
    auto value = parse_value(*settings);
    if (!value) return std::unexpected(std::move(value.error()));
    return write_record(connection, "account/" + **uuid, *value);
}

// Stores the UUIDs of the non-local accounts as one array in display order, so moving an account
// changes the value and earns a new revision. The join leaves out accounts without a UUID, so
// write_account_record must have run for an account before it can appear.
std::expected<void, StoreError> write_order_record(sqlite::Connection& connection) {
    // The sort expression is put into the text because SQLite would treat a bound parameter in
    // ORDER BY as a constant and not sort by the columns.
    const std::string sql = fmt::format(
        "SELECT c.uuid FROM accounts JOIN configuration_accounts c ON c.account_id=accounts.id WHERE "
        "accounts.kind<>'local' ORDER BY {}",
        account_rows::account_order);
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto uuids = read_rows(*statement, [](const sqlite::Statement& row) { return row.text(0); });
    if (!uuids) return std::unexpected(StoreError(std::move(uuids.error())));
    // With no shared account left, an order record written earlier stays as it is.
    if (uuids->empty()) return {};
    json::Value::Array order;
    for (auto& uuid : *uuids)
        order.emplace_back(std::move(uuid));
    return write_record(connection, "order", json::Value(std::move(order)));
}

// Marks the account as deleted by a record of its own under "deleted/" plus the UUID. The UUID is
// looked up through the account id, so this must run while configuration_accounts still links the
// two. A repeated call finds an equal value and changes nothing.
std::expected<void, StoreError> write_deletion_record(sqlite::Connection& connection,
                                                      contracts::LocalId account) {
    auto uuid = account_uuid(connection, account);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    // An account without a UUID has no record here that a tombstone could refer to.
    if (!*uuid) return {};
    return write_record(connection, "deleted/" + **uuid, json::Value(true));
}

// Confirms that synchronization is on and that the caller still holds the current generation. A
// caller with 3 gets a conflict once the stored generation is 4, and so does a caller with the
// right number while synchronization is off.
std::expected<void, StoreError> ensure_generation(sqlite::Connection& connection, std::int64_t generation) {
    auto current = statements::query_row<bool>(
        connection, "SELECT enabled=1 AND generation=?1 FROM configuration_meta WHERE id=1", generation);
    if (!current) return std::unexpected(StoreError(std::move(current.error())));
    if (!std::get<0>(*current)) return std::unexpected(StoreError::conflict(synchronization_stopped));
    return {};
}

// Decides whether a deletion marked by a tombstone may be carried out on the local account. The
// order of checks sets which conflict is reported: a stale generation, then a missing tombstone,
// then unfinished local work.
std::expected<void, StoreError> ensure_shared_removal(sqlite::Connection& connection,
                                                      contracts::LocalId account, std::int64_t generation) {
    if (auto current = ensure_generation(connection, generation); !current) return current;
    auto pending = statements::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM configuration_accounts c JOIN configuration_records r ON "
        "r.key='deleted/'||c.uuid WHERE c.account_id=?1)",
        account);
    if (!pending) return std::unexpected(StoreError(std::move(pending.error())));
    if (!std::get<0>(*pending)) return std::unexpected(StoreError::conflict(shared_removal_not_pending));
    // Drafts without a remote id and operations not yet done block the removal, since dropping the
    // account would lose work that is still pending here.
    auto local_work = statements::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND draft=1 AND remote_id IS NULL) OR "
        "EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND state<>'done')",
        account);
    if (!local_work) return std::unexpected(StoreError(std::move(local_work.error())));
    if (std::get<0>(*local_work)) return std::unexpected(StoreError::conflict(shared_removal_has_local_work));
    return {};
}

// These two names stay on the device; any other name, including one unknown to this code, is
// shared.
bool is_portable_preference(std::string_view name) {
    return name != "appearance.language" && name != "layout.calendar_overview";
}

// Fills the records from the data already in the store. Every record that is new takes one
// revision: two accounts, the order and three portable preferences raise the counter by six. The
// first failure ends the run.
std::expected<void, StoreError> initialize(sqlite::Connection& connection) {
    auto device = new_uuid(connection);
    if (!device) return std::unexpected(std::move(device.error()));
    auto inserted =
        statements::execute(connection, "INSERT INTO configuration_meta(id,device) VALUES(1,?1)", *device);
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));

    auto accounts = connection.prepare("SELECT id FROM accounts WHERE kind<>'local'");
    if (!accounts) return std::unexpected(StoreError(std::move(accounts.error())));
    // The ids are collected in full before the loop, so no read of accounts is in progress while
    // records are written.
    auto ids = read_rows(*accounts, [](const sqlite::Statement& row) { return local_id(row, 0); });
    if (!ids) return std::unexpected(StoreError(std::move(ids.error())));
    for (const auto id : *ids) {
        if (auto written = write_account_record(connection, id); !written) return written;
    }
    if (auto order = write_order_record(connection); !order) return order;

    auto preferences = statements::absent_when_no_row(statements::query_row<std::string>(
        connection, "SELECT value_json FROM settings WHERE key='ui.preferences'"));
    if (!preferences) return std::unexpected(StoreError(std::move(preferences.error())));
    // Without saved preferences there is nothing more to share.
    if (!*preferences) return {};
    auto object = records::from_json<json::Value::Object>(std::get<0>(**preferences));
    if (!object) return std::unexpected(json_error(std::move(object.error())));
    for (const auto& [name, value] : *object) {  // std::map: ascending byte order of the names
        if (!is_portable_preference(name)) continue;
        if (auto written = write_record(connection, "preference/" + name, value); !written) return written;
    }
    return {};
}

}  // namespace quorvane::store::configuration
