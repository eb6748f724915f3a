#pragma once
// Running the store's fixed statements: `prepare` binds the arguments to ?1, ?2 ... in order and insists
// on exactly one statement and exactly that many parameters, `execute` runs one for its changes, and
// `query_row` for the typed columns of its first row. Every store module goes through these three.
//
// Below them, the one-row questions that the mail-data, outbound-replay, transfer and collaboration
// modules ask the database: each is a fixed statement with numbered parameters and a fixed row shape,
// run on the connection (and inside the transaction) that the calling operation already holds; the
// named functions give each its text, parameters and row.
//
// A missing row is never turned into a default here. Functions whose caller takes a missing row as "no
// match" answer an empty optional; the few whose caller answers a fixed error (NotFound, a Conflict
// text) answer that error; every other missing row is the SQLite layer's no-rows failure, reaching the
// caller as StoreError::Sql. Reading a NULL where the row shape wants a value is a column-type failure.
//
// The row shapes use plain 64-bit integers for ids, as the columns hold them; the callers check them
// where they become LocalIds.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::store {

namespace statements {

// The failure of a single-row query that found no row.
[[nodiscard]] sqlite::Error no_rows_error();
// Prepares `sql` as exactly one statement; trailing text other than white space is refused.
[[nodiscard]] std::expected<sqlite::Statement, sqlite::Error> prepare_one(sqlite::Connection& connection,
                                                                          std::string_view sql);
// The statement's parameter count must equal the number of values bound.
[[nodiscard]] std::expected<void, sqlite::Error> check_parameter_count(const sqlite::Statement& statement,
                                                                       int given);
// INTEGER from 0 to 65535.
[[nodiscard]] std::expected<std::uint16_t, sqlite::Error> count16(const sqlite::Statement& row, int index);

namespace detail {

inline std::expected<void, sqlite::Error> bind_one(sqlite::Statement& statement, int index,
                                                   contracts::LocalId value) {
    return statement.bind(index, value.value());
}
inline std::expected<void, sqlite::Error> bind_one(sqlite::Statement& statement, int index,
                                                   const contracts::Fingerprint& value) {
    return statement.bind(index, sqlite::Blob{value.bytes});
}
template <class T>
std::expected<void, sqlite::Error> bind_one(sqlite::Statement& statement, int index, const T& value) {
    return statement.bind(index, value);
}

template <class T>
std::expected<T, sqlite::Error> read_one(const sqlite::Statement& row, int index) {
    if constexpr (std::is_same_v<T, std::uint16_t>) {
        return count16(row, index);
    } else {
        return row.get<T>(index);
    }
}

template <class T>
void read_into(const sqlite::Statement& row, int index, std::optional<T>& out,
               std::optional<sqlite::Error>& failure) {
    if (failure) return;
    auto value = read_one<T>(row, index);
    if (value) {
        out = std::move(*value);
    } else {
        failure = std::move(value.error());
    }
}

// Left to right, stopping at the first column that fails.
template <class... Columns, std::size_t... I>
std::expected<std::tuple<Columns...>, sqlite::Error> read_columns(const sqlite::Statement& row,
                                                                  std::index_sequence<I...>) {
    std::tuple<std::optional<Columns>...> read;
    std::optional<sqlite::Error> failure;
    (read_into(row, static_cast<int>(I), std::get<I>(read), failure), ...);
    if (failure) return std::unexpected(std::move(*failure));
    return std::tuple<Columns...>(std::move(*std::get<I>(read))...);
}

}  // namespace detail

// Prepares `sql` as exactly one statement and binds `params` to ?1, ?2, ... in order; the statement
// must have exactly that many parameters.
template <class... Params>
[[nodiscard]] std::expected<sqlite::Statement, sqlite::Error> prepare(sqlite::Connection& connection,
                                                                      std::string_view sql,
                                                                      const Params&... params) {
    auto statement = prepare_one(connection, sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    int index = 0;
    std::expected<void, sqlite::Error> bound;
    ((bound = bound ? detail::bind_one(*statement, ++index, params) : bound), ...);
    (void)index;  // unused for a statement without parameters
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (auto counted = check_parameter_count(*statement, static_cast<int>(sizeof...(Params))); !counted) {
        return std::unexpected(std::move(counted.error()));
    }
    return statement;
}

// Runs the statement to its end; the number of rows it changed.
template <class... Params>
[[nodiscard]] std::expected<std::int64_t, sqlite::Error> execute(sqlite::Connection& connection,
                                                                 std::string_view sql,
                                                                 const Params&... params) {
    auto statement = prepare(connection, sql, params...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
    return connection.changes();
}

// Runs `sql` with `params` bound to ?1, ?2, ... and reads the first row's columns as `Columns`
// (std::int64_t, std::uint16_t as a count, bool as a flag, std::string, sqlite::Bytes, and the optional
// forms). No row is no_rows_error(); further rows are never read. The statement is finalised on every path.
template <class... Columns, class... Params>
[[nodiscard]] std::expected<std::tuple<Columns...>, sqlite::Error> query_row(sqlite::Connection& connection,
                                                                             std::string_view sql,
                                                                             const Params&... params) {
    auto statement = prepare(connection, sql, params...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(no_rows_error());
    return detail::read_columns<Columns...>(*statement, std::index_sequence_for<Columns...>{});
}

// Runs `sql` with `params` and reads its first row with `map(const sqlite::Statement&)` (returning
// std::expected<R, sqlite::Error>); NotFound without a row, a failing column as StoreError::Sql.
template <class Map, class... Params>
[[nodiscard]] auto query_record(sqlite::Connection& connection, std::string_view sql, Map map,
                                const Params&... params)
    -> std::expected<typename std::invoke_result_t<Map, const sqlite::Statement&>::value_type, StoreError> {
    auto statement = prepare(connection, sql, params...);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    auto found = statement->step();
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    if (!*found) return std::unexpected(StoreError::not_found());
    auto record = map(std::as_const(*statement));
    if (!record) return std::unexpected(StoreError(std::move(record.error())));
    return std::move(*record);
}

// A no-rows failure becomes an empty optional; every other failure stays.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, StoreError> absent_when_no_row(
    std::expected<T, sqlite::Error> row) {
    if (row) return std::optional<T>(std::move(*row));
    if (row.error().kind == sqlite::ErrorKind::no_rows) return std::optional<T>();
    return std::unexpected(StoreError(std::move(row.error())));
}

// The outcome of a write whose value is nothing.
template <class E>
[[nodiscard]] std::expected<void, E> discard_value(std::expected<std::monostate, E> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

}  // namespace statements

namespace remote {

struct BlobAndThread {
    std::optional<sqlite::Bytes> blob_hash;
    std::int64_t thread_id = 0;
    friend bool operator==(const BlobAndThread&, const BlobAndThread&) = default;
};

struct FolderSyncState {
    std::int64_t account_id = 0;
    std::string remote_id;
    std::optional<std::string> sync_token;
    friend bool operator==(const FolderSyncState&, const FolderSyncState&) = default;
};

struct MessageByRemote {
    std::int64_t id = 0;
    std::int64_t folder_id = 0;
    bool pending_submission = false;  // the sidecar names a queued send
    friend bool operator==(const MessageByRemote&, const MessageByRemote&) = default;
};

[[nodiscard]] std::expected<sqlite::Bytes, StoreError> message_blob_hash(sqlite::Connection& connection,
                                                                         contracts::LocalId message);
[[nodiscard]] std::expected<BlobAndThread, StoreError> message_blob_and_thread(sqlite::Connection& connection,
                                                                               contracts::LocalId message);
// A real (not virtual) folder's sync state; NotFound without one.
[[nodiscard]] std::expected<FolderSyncState, StoreError> folder_sync_state(sqlite::Connection& connection,
                                                                           contracts::LocalId folder);
[[nodiscard]] std::expected<std::optional<MessageByRemote>, StoreError> message_by_remote_id(
    sqlite::Connection& connection, contracts::LocalId account, std::string_view remote_id);
[[nodiscard]] std::expected<bool, StoreError> setting_exists(sqlite::Connection& connection,
                                                             std::string_view key);
// True when the account has no message and no folder with a sync token.
[[nodiscard]] std::expected<bool, StoreError> account_is_unsynced(sqlite::Connection& connection,
                                                                  contracts::LocalId account);
// The lowest thread id carrying the server's thread id.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> thread_by_remote_id(
    sqlite::Connection& connection, contracts::LocalId account, std::string_view remote_thread_id);
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> message_id_by_remote(
    sqlite::Connection& connection, contracts::LocalId account, std::string_view remote_id);

}  // namespace remote

namespace mobile_cache {
// The same statement and row as remote::message_blob_and_thread, for the cache pruning.
[[nodiscard]] std::expected<remote::BlobAndThread, StoreError> message_blob_and_thread(
    sqlite::Connection& connection, contracts::LocalId message);
}  // namespace mobile_cache

namespace messages {

[[nodiscard]] std::expected<std::optional<std::string>, StoreError> message_remote_id(
    sqlite::Connection& connection, contracts::LocalId message);
// The message belongs to the Local Folders account, is flagged or has a category.
[[nodiscard]] std::expected<bool, StoreError> message_is_protected(sqlite::Connection& connection,
                                                                   contracts::LocalId message);
// Another message of the account already carries `remote_id`.
[[nodiscard]] std::expected<bool, StoreError> remote_id_taken(sqlite::Connection& connection,
                                                              contracts::LocalId account,
                                                              std::string_view remote_id,
                                                              contracts::LocalId message);
// `job_kind_text` is the stored kind text with its quotation marks ("\"MoveMessages\"").
[[nodiscard]] std::expected<bool, StoreError> verified_move_exists(sqlite::Connection& connection,
                                                                   contracts::LocalId job, std::uint32_t seq,
                                                                   contracts::LocalId message,
                                                                   std::string_view job_kind_text);

}  // namespace messages

namespace content_cache {
// 32 lower-case hexadecimal characters of 16 random bytes: the id of a staging row.
[[nodiscard]] std::expected<std::string, StoreError> new_staging_id(sqlite::Connection& connection);
}  // namespace content_cache

namespace collaboration {

struct EventRow {
    std::int64_t id = 0;
    std::optional<sqlite::Bytes> ical_blob_hash;
    friend bool operator==(const EventRow&, const EventRow&) = default;
};

struct CalendarRow {
    std::int64_t id = 0;
    std::optional<std::string> sync_token;
    friend bool operator==(const CalendarRow&, const CalendarRow&) = default;
};

inline constexpr std::string_view calendar_not_in_catalog = "Calendar is no longer in the catalog";

[[nodiscard]] std::expected<std::string, StoreError> task_data_json(sqlite::Connection& connection,
                                                                    contracts::LocalId task);
[[nodiscard]] std::expected<std::optional<EventRow>, StoreError> event_by_remote_id(
    sqlite::Connection& connection, contracts::LocalId calendar, std::string_view remote_id);
// Conflict(calendar_not_in_catalog) without a row.
[[nodiscard]] std::expected<CalendarRow, StoreError> calendar_by_remote_id(sqlite::Connection& connection,
                                                                           contracts::LocalId account,
                                                                           std::string_view remote_id);
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> calendar_id_by_remote(
    sqlite::Connection& connection, contracts::LocalId account, std::string_view remote_id);
// A change of the family that holds back the family's inbound synchronisation: one still queued or in
// flight, or one the server refused with a revision conflict, whose local content must not be
// overwritten before someone resolved it. A change the claim settled as failed because no replay can
// ever run it (revision_conflict_retained is the text only a conflict leaves) holds nothing back.
// Calendar changes of the account:
[[nodiscard]] std::expected<bool, StoreError> has_pending_event_ops(sqlite::Connection& connection,
                                                                    contracts::LocalId account);
// The kinds are compared as stored, quotation marks included ("\"UpsertContact\"").
[[nodiscard]] std::expected<bool, StoreError> has_pending_ops(sqlite::Connection& connection,
                                                              contracts::LocalId account,
                                                              std::string_view first_kind_text,
                                                              std::string_view second_kind_text);

}  // namespace collaboration

namespace collections {

inline constexpr std::string_view load_event_sql =
    "SELECT events.*,calendars.account_id FROM events JOIN calendars ON calendars.id=events.calendar_id "
    "WHERE events.id=?1";

// The event row with its calendar's account, mapped by `event_from_row(const sqlite::Statement&)`
// (returning std::expected<R, sqlite::Error>); NotFound without a row.
template <class EventFromRow>
[[nodiscard]] auto load_event(sqlite::Connection& connection, contracts::LocalId event,
                              EventFromRow event_from_row)
    -> std::expected<typename std::invoke_result_t<EventFromRow, const sqlite::Statement&>::value_type,
                     StoreError> {
    auto statement = statements::prepare_one(connection, load_event_sql);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    if (auto bound = statement->bind(1, event.value()); !bound)
        return std::unexpected(StoreError(bound.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return std::unexpected(StoreError::not_found());
    auto record = event_from_row(std::as_const(*statement));
    if (!record) return std::unexpected(StoreError(std::move(record.error())));
    return std::move(*record);
}

[[nodiscard]] std::expected<bool, StoreError> account_is_remote(sqlite::Connection& connection,
                                                                contracts::LocalId account);
// The workspace, Exchange or Gmail kind with `scheduling` set in the stored capabilities.
[[nodiscard]] std::expected<bool, StoreError> server_sends_cancellations(sqlite::Connection& connection,
                                                                         contracts::LocalId account);
[[nodiscard]] std::expected<bool, StoreError> event_has_exceptions(sqlite::Connection& connection,
                                                                   contracts::LocalId event);

}  // namespace collections

namespace event_transfers {

struct EventBlobAndRemote {
    sqlite::Bytes ical_blob_hash;
    std::string remote_id;
    friend bool operator==(const EventBlobAndRemote&, const EventBlobAndRemote&) = default;
};

struct EventRow {
    std::int64_t id = 0;
    sqlite::Bytes ical_blob_hash;  // required here, unlike collaboration::event_by_remote_id
    friend bool operator==(const EventRow&, const EventRow&) = default;
};

[[nodiscard]] std::expected<std::optional<EventBlobAndRemote>, StoreError> event_blob_and_remote_id(
    sqlite::Connection& connection, contracts::LocalId event, contracts::LocalId calendar);
[[nodiscard]] std::expected<std::optional<EventRow>, StoreError> event_by_remote_id(
    sqlite::Connection& connection, contracts::LocalId calendar, std::string_view remote_id);

}  // namespace event_transfers

namespace draft_replay {

struct MessageRemoteRef {
    std::optional<std::string> remote_id;
    std::optional<std::string> remote_rev;
    friend bool operator==(const MessageRemoteRef&, const MessageRemoteRef&) = default;
};

[[nodiscard]] std::expected<std::optional<std::string>, StoreError> drafts_folder_remote_id(
    sqlite::Connection& connection, contracts::LocalId folder, contracts::LocalId account);
[[nodiscard]] std::expected<MessageRemoteRef, StoreError> message_remote_ref(sqlite::Connection& connection,
                                                                             contracts::LocalId message);
// A real Drafts folder of a server account that still carries `remote_id`.
[[nodiscard]] std::expected<bool, StoreError> is_server_drafts_folder(sqlite::Connection& connection,
                                                                      contracts::LocalId folder,
                                                                      contracts::LocalId account,
                                                                      std::string_view remote_id);

}  // namespace draft_replay

namespace send_replay {

inline constexpr std::string_view sent_folder_unavailable = "Sent folder is not available yet";

// Unlike draft_replay's, only a real (not virtual) Drafts folder answers; a missing row is passed on.
[[nodiscard]] std::expected<std::string, StoreError> drafts_folder_remote_id(sqlite::Connection& connection,
                                                                             contracts::LocalId folder,
                                                                             contracts::LocalId account);
// The lowest real Sent folder; Conflict(sent_folder_unavailable) without one.
[[nodiscard]] std::expected<std::int64_t, StoreError> sent_folder_id(sqlite::Connection& connection,
                                                                     contracts::LocalId account);

}  // namespace send_replay

namespace outbound {

[[nodiscard]] std::expected<bool, StoreError> draft_discarded(sqlite::Connection& connection,
                                                              contracts::LocalId message);
[[nodiscard]] std::expected<bool, StoreError> account_is_ews(sqlite::Connection& connection,
                                                             contracts::LocalId account);
// With `purging_folder` set: a real folder without a role whose pending purge names `operation`;
// otherwise: the account's real Trash folder.
[[nodiscard]] std::expected<bool, StoreError> deletion_target_valid(
    sqlite::Connection& connection, contracts::LocalId folder, contracts::LocalId account,
    std::string_view remote_id, bool purging_folder, contracts::LocalId operation);

}  // namespace outbound

namespace trash {

struct TrashDestination {
    std::int64_t trash_id = 0;
    std::string full_path;  // the path the folder gets inside the Trash folder
    friend bool operator==(const TrashDestination&, const TrashDestination&) = default;
};

// The full path the folder gets under its present parent when renamed to `new_name`.
[[nodiscard]] std::expected<std::string, StoreError> relocated_full_path(sqlite::Connection& connection,
                                                                         contracts::LocalId folder,
                                                                         std::string_view new_name);
[[nodiscard]] std::expected<TrashDestination, StoreError> trash_destination(sqlite::Connection& connection,
                                                                            contracts::LocalId folder,
                                                                            contracts::LocalId account);

}  // namespace trash

namespace blobs {
// The blob row exists with a positive reference count.
[[nodiscard]] std::expected<bool, StoreError> blob_retained(sqlite::Connection& connection,
                                                            const contracts::Fingerprint& hash);
}  // namespace blobs

namespace mail_download {
// The account's mobile mail window in days; none when the account has no policy row.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, StoreError> mobile_mail_days(
    sqlite::Connection& connection, contracts::LocalId account);
}  // namespace mail_download

namespace folders {
// Another folder of the account that already has `full_path`.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> folder_path_taken(
    sqlite::Connection& connection, contracts::LocalId account, std::string_view full_path,
    contracts::LocalId folder);
}  // namespace folders

namespace transfer_projection {

struct SourceMessageRefs {
    std::int64_t account_id = 0;
    std::string remote_id;
    std::optional<sqlite::Bytes> blob_hash;
    std::int64_t thread_id = 0;
    friend bool operator==(const SourceMessageRefs&, const SourceMessageRefs&) = default;
};

// None when the source row is gone.
[[nodiscard]] std::expected<std::optional<SourceMessageRefs>, StoreError> source_message_refs(
    sqlite::Connection& connection, contracts::LocalId message);

}  // namespace transfer_projection

}  // namespace quorvane::store
