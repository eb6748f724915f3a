#pragma once
// One message as a summary row, whether or not its body is cached: what the core and the
// synchronisation work with. Also the SQL fragments other message statements share: the column list the
// row reader expects, the folder a message is shown in, and the guard that hides a message an
// unfinished transfer is moving to a trash folder.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::message_rows {

struct MessageRow {
    contracts::LocalId account_id;
    contracts::LocalId id;
    contracts::LocalId folder_id;  // the folder it is shown in (display_folder_id when selected)
    std::string remote_id;         // a message only stored here carries its own id in decimal
    std::optional<std::string> remote_rev;
    std::optional<std::string> message_id;
    contracts::LocalId thread_id;
    std::uint64_t size = 0;
    text::Instant received_at;
    std::optional<text::Instant> sent_at;
    std::vector<contracts::Address> from;
    std::vector<contracts::Address> to;
    std::vector<contracts::Address> cc;
    std::string subject;
    std::string snippet;
    contracts::Flags flags;
    std::set<std::string> keywords;
    contracts::Importance importance = contracts::Importance::Normal;
    bool has_attachments = false;
    bool body_cached = false;
    friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// The columns message_row_from_row reads; the sidecar's precise received time is selected as
// precise_received_at.
inline constexpr std::string_view message_row_columns =
    "id,account_id,folder_id,remote_id,remote_rev,message_id,thread_id,size,received_at,sent_at,from_json,"
    "to_json,cc_json,subject,snippet,seen,flagged,answered,forwarded,draft,deleted,junk,keywords_json,"
    "importance,has_attachments,body_cached,json_extract(sidecar_json,'$.received_at') AS "
    "precise_received_at";

// A queued send sits in its account's virtual Outbox through message_folders and is shown there; every
// other message in its own folder.
inline constexpr std::string_view display_folder_id =
    "COALESCE(\n"
    "(SELECT f.id FROM message_folders mf JOIN folders f ON f.id=mf.folder_id\n"
    "WHERE mf.message_id=messages.id AND f.account_id=messages.account_id AND f.role='outbox' AND "
    "f.is_virtual=1 LIMIT 1),\n"
    "messages.folder_id) AS display_folder_id";

// True unless the message is an unfinished item of a queued, running or paused move to a trash folder
// that has not failed: such a message already counts as gone.
inline constexpr std::string_view trash_transfer_guard =
    "(messages.in_flight_job_id IS NULL OR NOT EXISTS(\n"
    "SELECT 1 FROM job_items item JOIN jobs job ON job.id=item.job_id\n"
    "JOIN folders target ON target.id=item.target_folder_id\n"
    "WHERE item.job_id=messages.in_flight_job_id AND item.local_id=messages.id\n"
    "AND job.kind='\"MoveMessages\"' AND target.role='trash'\n"
    "AND job.state IN ('queued','running','paused') AND job.error IS NULL\n"
    "AND item.state NOT IN ('failed','skipped','done')))";

// The message as listed: NotFound when it does not exist or its account is being removed.
[[nodiscard]] std::expected<MessageRow, StoreError> message_row(const Store& store,
                                                                contracts::LocalId message);

// Reads the current row by column name; the first column that does not convert ends it.
[[nodiscard]] std::expected<MessageRow, sqlite::Error> message_row_from_row(const sqlite::Statement& row);
// precise_received_at when selected and not NULL, else the sidecar's received_at when sidecar_json is
// selected and holds one, else the whole seconds of received_at.
[[nodiscard]] std::expected<text::Instant, sqlite::Error> received_at_from_row(const sqlite::Statement& row);
[[nodiscard]] std::expected<contracts::Flags, sqlite::Error> flags_from_row(const sqlite::Statement& row);

// Column readers the message readers share. Unix seconds as an instant; a value outside the
// representable years is out of range.
[[nodiscard]] std::expected<text::Instant, sqlite::Error> instant_column(const sqlite::Statement& row,
                                                                         int index);
// The text of column `name` read as the stored JSON of `T`; NULL and unreadable text fail.
template <class T>
[[nodiscard]] std::expected<T, sqlite::Error> json_column(const sqlite::Statement& row,
                                                          std::string_view name) {
    auto index = row.column_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto text = row.text(*index);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = records::from_json<T>(*text);
    if (!value) return std::unexpected(sqlite::Statement::conversion_error(*index, value.error().message));
    return std::move(*value);
}

}  // namespace quorvane::store::message_rows
