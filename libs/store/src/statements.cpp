#include <quorvane/store/statements.hpp>

#include <quorvane/store/collaboration.hpp>

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstring>

namespace quorvane::store {

namespace statements {

sqlite::Error no_rows_error() {
    return sqlite::Error{sqlite::ErrorKind::no_rows, sqlite::result_error, "Query returned no rows"};
}

std::expected<sqlite::Statement, sqlite::Error> prepare_one(sqlite::Connection& connection,
                                                            std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) return statement;
    // SQLite compiles only the first statement of a text; what it left over must be empty, or the
    // caller would silently lose the rest.
    const char* compiled = sqlite3_sql(statement->handle());
    std::string_view rest = sql.substr(std::min(sql.size(), compiled != nullptr ? std::strlen(compiled) : 0));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        return std::unexpected(sqlite::Error{sqlite::ErrorKind::invalid_query, sqlite::result_misuse,
                                             "Multiple statements provided"});
    }
    return statement;
}

std::expected<void, sqlite::Error> check_parameter_count(const sqlite::Statement& statement, int given) {
    const int needed = sqlite3_bind_parameter_count(statement.handle());
    if (needed != given) {
        return std::unexpected(sqlite::Error{
            sqlite::ErrorKind::invalid_parameter, sqlite::result_error,
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, needed)});
    }
    return {};
}

std::expected<std::uint16_t, sqlite::Error> count16(const sqlite::Statement& row, int index) {
    auto value = row.int64(index);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value < 0 || *value > 65535)
        return std::unexpected(sqlite::Statement::out_of_range_error(index, *value));
    return static_cast<std::uint16_t>(*value);
}

}  // namespace statements

namespace {

using statements::absent_when_no_row;
using statements::query_row;

// A one-column row, its failures as StoreError.
template <class T, class... Params>
std::expected<T, StoreError> one_value(sqlite::Connection& connection, std::string_view sql,
                                       const Params&... params) {
    auto row = query_row<T>(connection, sql, params...);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::move(std::get<0>(*row));
}

template <class T, class... Params>
std::expected<std::optional<T>, StoreError> optional_value(sqlite::Connection& connection,
                                                           std::string_view sql, const Params&... params) {
    auto row = query_row<T>(connection, sql, params...);
    if (!row) return absent_when_no_row<T>(std::unexpected(std::move(row.error())));
    return std::optional<T>(std::move(std::get<0>(*row)));
}

// A row of several columns made into the record `R` (its fields in column order).
template <class R, class... Columns, class... Params>
std::expected<R, sqlite::Error> record_row(sqlite::Connection& connection, std::string_view sql,
                                           const Params&... params) {
    auto row = query_row<Columns...>(connection, sql, params...);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::apply([](auto&&... values) { return R{std::move(values)...}; }, std::move(*row));
}

template <class T>
std::expected<T, StoreError> passed_on(std::expected<T, sqlite::Error> row) {
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::move(*row);
}

// A missing row becomes `error`; other failures stay.
template <class T>
std::expected<T, StoreError> or_error_when_no_row(std::expected<T, sqlite::Error> row, StoreError error) {
    if (row) return std::move(*row);
    if (row.error().kind == sqlite::ErrorKind::no_rows) return std::unexpected(std::move(error));
    return std::unexpected(StoreError(std::move(row.error())));
}

constexpr std::string_view message_blob_and_thread_sql =
    "SELECT blob_hash,thread_id FROM messages WHERE id=?1";

std::expected<remote::BlobAndThread, StoreError> blob_and_thread(sqlite::Connection& connection,
                                                                 contracts::LocalId message) {
    return passed_on(record_row<remote::BlobAndThread, std::optional<sqlite::Bytes>, std::int64_t>(
        connection, message_blob_and_thread_sql, message));
}

constexpr std::string_view event_by_remote_id_sql =
    "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND remote_id=?2";

}  // namespace

namespace remote {

std::expected<sqlite::Bytes, StoreError> message_blob_hash(sqlite::Connection& connection,
                                                           contracts::LocalId message) {
    return one_value<sqlite::Bytes>(connection, "SELECT blob_hash FROM messages WHERE id=?1", message);
}

std::expected<BlobAndThread, StoreError> message_blob_and_thread(sqlite::Connection& connection,
                                                                 contracts::LocalId message) {
    return blob_and_thread(connection, message);
}

std::expected<FolderSyncState, StoreError> folder_sync_state(sqlite::Connection& connection,
                                                             contracts::LocalId folder) {
    return or_error_when_no_row(
        record_row<FolderSyncState, std::int64_t, std::string, std::optional<std::string>>(
            connection, "SELECT account_id,remote_id,sync_token FROM folders WHERE id=?1 AND is_virtual=0",
            folder),
        StoreError::not_found());
}

std::expected<std::optional<MessageByRemote>, StoreError> message_by_remote_id(sqlite::Connection& connection,
                                                                               contracts::LocalId account,
                                                                               std::string_view remote_id) {
    return absent_when_no_row(record_row<MessageByRemote, std::int64_t, std::int64_t, bool>(
        connection,
        "SELECT id,folder_id,json_extract(sidecar_json,'$.submission') IS NOT NULL FROM messages WHERE "
        "account_id=?1 AND remote_id=?2",
        account, remote_id));
}

std::expected<bool, StoreError> setting_exists(sqlite::Connection& connection, std::string_view key) {
    return one_value<bool>(connection, "SELECT EXISTS(SELECT 1 FROM settings WHERE key=?1)", key);
}

std::expected<bool, StoreError> account_is_unsynced(sqlite::Connection& connection,
                                                    contracts::LocalId account) {
    return one_value<bool>(
        connection,
        "SELECT NOT EXISTS(SELECT 1 FROM messages WHERE account_id=?1) AND NOT EXISTS(SELECT 1 "
        "FROM folders WHERE account_id=?1 AND sync_token IS NOT NULL)",
        account);
}

std::expected<std::optional<std::int64_t>, StoreError> thread_by_remote_id(
    sqlite::Connection& connection, contracts::LocalId account, std::string_view remote_thread_id) {
    return optional_value<std::int64_t>(
        connection, "SELECT id FROM threads WHERE account_id=?1 AND remote_thread_id=?2 ORDER BY id LIMIT 1",
        account, remote_thread_id);
}

std::expected<std::optional<std::int64_t>, StoreError> message_id_by_remote(sqlite::Connection& connection,
                                                                            contracts::LocalId account,
                                                                            std::string_view remote_id) {
    return optional_value<std::int64_t>(
        connection, "SELECT id FROM messages WHERE account_id=?1 AND remote_id=?2", account, remote_id);
}

}  // namespace remote

namespace mobile_cache {

std::expected<remote::BlobAndThread, StoreError> message_blob_and_thread(sqlite::Connection& connection,
                                                                         contracts::LocalId message) {
    return blob_and_thread(connection, message);
}

}  // namespace mobile_cache

namespace messages {

std::expected<std::optional<std::string>, StoreError> message_remote_id(sqlite::Connection& connection,
                                                                        contracts::LocalId message) {
    return one_value<std::optional<std::string>>(connection, "SELECT remote_id FROM messages WHERE id=?1",
                                                 message);
}

std::expected<bool, StoreError> message_is_protected(sqlite::Connection& connection,
                                                     contracts::LocalId message) {
    return one_value<bool>(
        connection,
        "SELECT a.kind='local' OR m.flagged<>0\n"
        "                 OR EXISTS(SELECT 1 FROM message_categories WHERE message_id=m.id)\n"
        "                 FROM messages m JOIN accounts a ON a.id=m.account_id WHERE m.id=?1",
        message);
}

std::expected<bool, StoreError> remote_id_taken(sqlite::Connection& connection, contracts::LocalId account,
                                                std::string_view remote_id, contracts::LocalId message) {
    return one_value<bool>(
        connection, "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND remote_id=?2 AND id<>?3)",
        account, remote_id, message);
}

std::expected<bool, StoreError> verified_move_exists(sqlite::Connection& connection, contracts::LocalId job,
                                                     std::uint32_t seq, contracts::LocalId message,
                                                     std::string_view job_kind_text) {
    return one_value<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id JOIN messages m ON "
        "m.id=i.local_id "
        "JOIN accounts a ON a.id=m.account_id WHERE i.job_id=?1 AND i.seq=?2 AND i.local_id=?3 AND "
        "i.state='verified' AND i.fingerprint=m.blob_hash AND m.in_flight_job_id=j.id AND a.kind='local' AND "
        "j.kind=?4 AND j.state IN('queued','running'))",
        job, seq, message, job_kind_text);
}

}  // namespace messages

namespace content_cache {

std::expected<std::string, StoreError> new_staging_id(sqlite::Connection& connection) {
    return one_value<std::string>(connection, "SELECT lower(hex(randomblob(16)))");
}

}  // namespace content_cache

namespace collaboration {

std::expected<std::string, StoreError> task_data_json(sqlite::Connection& connection,
                                                      contracts::LocalId task) {
    return one_value<std::string>(connection, "SELECT data_json FROM tasks WHERE id=?1", task);
}

std::expected<std::optional<EventRow>, StoreError> event_by_remote_id(sqlite::Connection& connection,
                                                                      contracts::LocalId calendar,
                                                                      std::string_view remote_id) {
    return absent_when_no_row(record_row<EventRow, std::int64_t, std::optional<sqlite::Bytes>>(
        connection, event_by_remote_id_sql, calendar, remote_id));
}

std::expected<CalendarRow, StoreError> calendar_by_remote_id(sqlite::Connection& connection,
                                                             contracts::LocalId account,
                                                             std::string_view remote_id) {
    return or_error_when_no_row(
        record_row<CalendarRow, std::int64_t, std::optional<std::string>>(
            connection, "SELECT id,sync_token FROM calendars WHERE account_id=?1 AND remote_id=?2", account,
            remote_id),
        StoreError::conflict(calendar_not_in_catalog));
}

std::expected<std::optional<std::int64_t>, StoreError> calendar_id_by_remote(sqlite::Connection& connection,
                                                                             contracts::LocalId account,
                                                                             std::string_view remote_id) {
    return optional_value<std::int64_t>(
        connection, "SELECT id FROM calendars WHERE account_id=?1 AND remote_id=?2", account, remote_id);
}

std::expected<bool, StoreError> has_pending_event_ops(sqlite::Connection& connection,
                                                      contracts::LocalId account) {
    return one_value<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND json_extract(kind,'$') IN "
        "('UpsertEvent','DeleteEvent') AND (state IN('pending','inflight') OR (state='failed' AND "
        "last_error=?2)))",
        account, revision_conflict_retained);
}

std::expected<bool, StoreError> has_pending_ops(sqlite::Connection& connection, contracts::LocalId account,
                                                std::string_view first_kind_text,
                                                std::string_view second_kind_text) {
    return one_value<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND kind IN (?2,?3) AND "
        "(state IN('pending','inflight') OR (state='failed' AND last_error=?4)))",
        account, first_kind_text, second_kind_text, revision_conflict_retained);
}

}  // namespace collaboration

namespace collections {

std::expected<bool, StoreError> account_is_remote(sqlite::Connection& connection,
                                                  contracts::LocalId account) {
    return one_value<bool>(connection, "SELECT kind<>'local' FROM accounts WHERE id=?1", account);
}

std::expected<bool, StoreError> server_sends_cancellations(sqlite::Connection& connection,
                                                           contracts::LocalId account) {
    return one_value<bool>(
        connection,
        "SELECT kind IN ('vantrel','ews','gmail') AND "
        "coalesce(json_extract(capabilities_json,'$.scheduling'),0) FROM accounts WHERE id=?1",
        account);
}

std::expected<bool, StoreError> event_has_exceptions(sqlite::Connection& connection,
                                                     contracts::LocalId event) {
    return one_value<bool>(connection, "SELECT EXISTS(SELECT 1 FROM events WHERE master_id=?1)", event);
}

}  // namespace collections

namespace event_transfers {

std::expected<std::optional<EventBlobAndRemote>, StoreError> event_blob_and_remote_id(
    sqlite::Connection& connection, contracts::LocalId event, contracts::LocalId calendar) {
    return absent_when_no_row(record_row<EventBlobAndRemote, sqlite::Bytes, std::string>(
        connection, "SELECT ical_blob_hash,remote_id FROM events WHERE id=?1 AND calendar_id=?2", event,
        calendar));
}

std::expected<std::optional<EventRow>, StoreError> event_by_remote_id(sqlite::Connection& connection,
                                                                      contracts::LocalId calendar,
                                                                      std::string_view remote_id) {
    return absent_when_no_row(record_row<EventRow, std::int64_t, sqlite::Bytes>(
        connection, event_by_remote_id_sql, calendar, remote_id));
}

}  // namespace event_transfers

namespace draft_replay {

std::expected<std::optional<std::string>, StoreError> drafts_folder_remote_id(sqlite::Connection& connection,
                                                                              contracts::LocalId folder,
                                                                              contracts::LocalId account) {
    return optional_value<std::string>(
        connection, "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND role='drafts'", folder,
        account);
}

std::expected<MessageRemoteRef, StoreError> message_remote_ref(sqlite::Connection& connection,
                                                               contracts::LocalId message) {
    return passed_on(record_row<MessageRemoteRef, std::optional<std::string>, std::optional<std::string>>(
        connection, "SELECT remote_id,remote_rev FROM messages WHERE id=?1", message));
}

std::expected<bool, StoreError> is_server_drafts_folder(sqlite::Connection& connection,
                                                        contracts::LocalId folder, contracts::LocalId account,
                                                        std::string_view remote_id) {
    return one_value<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM folders f JOIN accounts a ON a.id=f.account_id\n"
        "        WHERE f.id=?1 AND f.account_id=?2 AND f.remote_id=?3 AND f.role='drafts'\n"
        "        AND f.is_virtual=0 AND a.kind<>'local')",
        folder, account, remote_id);
}

}  // namespace draft_replay

namespace send_replay {

std::expected<std::string, StoreError> drafts_folder_remote_id(sqlite::Connection& connection,
                                                               contracts::LocalId folder,
                                                               contracts::LocalId account) {
    return one_value<std::string>(
        connection,
        "SELECT remote_id FROM folders WHERE id=?1 AND account_id=?2 AND role='drafts' AND is_virtual=0",
        folder, account);
}

std::expected<std::int64_t, StoreError> sent_folder_id(sqlite::Connection& connection,
                                                       contracts::LocalId account) {
    auto row = query_row<std::int64_t>(
        connection,
        "SELECT id FROM folders WHERE account_id=?1 AND role='sent' AND is_virtual=0 ORDER BY id LIMIT 1",
        account);
    if (!row)
        return or_error_when_no_row<std::int64_t>(std::unexpected(std::move(row.error())),
                                                  StoreError::conflict(sent_folder_unavailable));
    return std::get<0>(*row);
}

}  // namespace send_replay

namespace outbound {

std::expected<bool, StoreError> draft_discarded(sqlite::Connection& connection, contracts::LocalId message) {
    return one_value<bool>(
        connection, "SELECT COALESCE(json_extract(sidecar_json,'$.discarded'),0) FROM messages WHERE id=?1",
        message);
}

std::expected<bool, StoreError> account_is_ews(sqlite::Connection& connection, contracts::LocalId account) {
    return one_value<bool>(connection, "SELECT kind='ews' FROM accounts WHERE id=?1", account);
}

std::expected<bool, StoreError> deletion_target_valid(sqlite::Connection& connection,
                                                      contracts::LocalId folder, contracts::LocalId account,
                                                      std::string_view remote_id, bool purging_folder,
                                                      contracts::LocalId operation) {
    return one_value<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM folders WHERE id=?1 AND account_id=?2 AND remote_id=?3 AND "
        "is_virtual=0 AND ((?4 AND role IS NULL AND pending_purge=?5) OR (NOT ?4 AND "
        "role='trash')))",
        folder, account, remote_id, purging_folder, operation);
}

}  // namespace outbound

namespace trash {

std::expected<std::string, StoreError> relocated_full_path(sqlite::Connection& connection,
                                                           contracts::LocalId folder,
                                                           std::string_view new_name) {
    return one_value<std::string>(
        connection,
        "SELECT CASE WHEN parent_id IS NULL THEN ?2 ELSE (SELECT full_path FROM folders "
        "parent WHERE parent.id=f.parent_id)||'/'||?2 END FROM folders f WHERE f.id=?1",
        folder, new_name);
}

std::expected<TrashDestination, StoreError> trash_destination(sqlite::Connection& connection,
                                                              contracts::LocalId folder,
                                                              contracts::LocalId account) {
    return passed_on(record_row<TrashDestination, std::int64_t, std::string>(
        connection,
        "SELECT t.id,t.full_path||'/'||f.name FROM folders t JOIN folders f ON f.id=?1 AND "
        "f.account_id=t.account_id WHERE t.account_id=?2 AND t.role='trash' AND t.is_virtual=0 AND "
        "t.pending_purge IS NULL",
        folder, account));
}

}  // namespace trash

namespace blobs {

std::expected<bool, StoreError> blob_retained(sqlite::Connection& connection,
                                              const contracts::Fingerprint& hash) {
    return one_value<bool>(connection, "SELECT EXISTS(SELECT 1 FROM blobs WHERE hash=?1 AND refcount>0)",
                           hash);
}

}  // namespace blobs

namespace mail_download {

std::expected<std::optional<std::uint16_t>, StoreError> mobile_mail_days(sqlite::Connection& connection,
                                                                         contracts::LocalId account) {
    return optional_value<std::uint16_t>(
        connection, "SELECT mail_days FROM mobile_account_policy WHERE account_id=?1", account);
}

}  // namespace mail_download

namespace folders {

std::expected<std::optional<std::int64_t>, StoreError> folder_path_taken(sqlite::Connection& connection,
                                                                         contracts::LocalId account,
                                                                         std::string_view full_path,
                                                                         contracts::LocalId folder) {
    return optional_value<std::int64_t>(
        connection, "SELECT id FROM folders WHERE account_id=?1 AND full_path=?2 AND id<>?3", account,
        full_path, folder);
}

}  // namespace folders

namespace transfer_projection {

std::expected<std::optional<SourceMessageRefs>, StoreError> source_message_refs(
    sqlite::Connection& connection, contracts::LocalId message) {
    return absent_when_no_row(
        record_row<SourceMessageRefs, std::int64_t, std::string, std::optional<sqlite::Bytes>, std::int64_t>(
            connection, "SELECT account_id,remote_id,blob_hash,thread_id FROM messages WHERE id=?1",
            message));
}

}  // namespace transfer_projection

}  // namespace quorvane::store
