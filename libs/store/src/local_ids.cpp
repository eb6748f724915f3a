#include <quorvane/store/local_ids.hpp>

#include <quorvane/store/records/conventions.hpp>

#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string>

namespace quorvane::store::ids {

namespace {

struct SequenceNames {
    std::string_view table;
    std::string_view key;
    std::string_view max_statement;  // fixed per table: table names never come from input
};

constexpr std::array<SequenceNames, 10> sequences{{
    {"mail_notifications", "internal.mail_notification_sequence",
     "SELECT coalesce(max(id),0) FROM mail_notifications"},
    {"account_profiles", "internal.account_profile_sequence",
     "SELECT coalesce(max(id),0) FROM account_profiles"},
    {"messages", "internal.draft_sequence", "SELECT coalesce(max(id),0) FROM messages"},
    {"local_ops", "internal.operation_sequence", "SELECT coalesce(max(id),0) FROM local_ops"},
    {"events", "internal.event_sequence", "SELECT coalesce(max(id),0) FROM events"},
    {"calendars", "internal.calendar_sequence", "SELECT coalesce(max(id),0) FROM calendars"},
    {"contacts", "internal.contact_sequence", "SELECT coalesce(max(id),0) FROM contacts"},
    {"addressbooks", "internal.addressbook_sequence", "SELECT coalesce(max(id),0) FROM addressbooks"},
    {"task_lists", "internal.tasklist_sequence", "SELECT coalesce(max(id),0) FROM task_lists"},
    {"tasks", "internal.task_sequence", "SELECT coalesce(max(id),0) FROM tasks"},
}};

const SequenceNames& names_of(LocalIdSequence sequence) {
    return sequences[static_cast<std::size_t>(sequence)];
}

}  // namespace

std::string_view table_of(LocalIdSequence sequence) {
    return names_of(sequence).table;
}
std::string_view counter_key_of(LocalIdSequence sequence) {
    return names_of(sequence).key;
}

std::expected<std::int64_t, StoreError> read_counter(sqlite::Connection& connection, std::string_view key) {
    auto text = statements::absent_when_no_row(
        statements::query_row<std::string>(connection, "SELECT value_json FROM settings WHERE key=?1", key));
    if (!text) return std::unexpected(StoreError(std::move(text.error())));
    if (!*text) return 0;
    auto value = records::from_json<std::int64_t>(std::get<0>(**text));
    if (!value) return std::unexpected(StoreError::Json{std::move(value.error().message)});
    return *value;
}

std::expected<std::int64_t, StoreError> reserve_local_ids(sqlite::Connection& connection,
                                                          LocalIdSequence sequence, std::int64_t count) {
    const auto& names = names_of(sequence);
    auto table_max = statements::query_row<std::int64_t>(connection, names.max_statement);
    if (!table_max) return std::unexpected(StoreError(std::move(table_max.error())));
    auto counter = read_counter(connection, names.key);
    if (!counter) return std::unexpected(std::move(counter.error()));
    std::int64_t high = 0;
    if (__builtin_add_overflow(std::max(std::get<0>(*table_max), *counter), count, &high)) {
        return std::unexpected(StoreError::invalid(local_ids_exhausted));
    }
    auto stored = statements::execute(
        connection,
        "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
        "value_json=excluded.value_json",
        names.key, fmt::format("{}", high));
    if (!stored) return std::unexpected(StoreError(std::move(stored.error())));
    return high;
}

std::expected<contracts::LocalId, StoreError> next_local_id(sqlite::Connection& connection,
                                                            LocalIdSequence sequence) {
    auto high = reserve_local_ids(connection, sequence, 1);
    if (!high) return std::unexpected(std::move(high.error()));
    auto id = contracts::LocalId::from_row_id(*high);
    if (!id) return std::unexpected(StoreError::invalid(id_not_positive));
    return *id;
}

}  // namespace quorvane::store::ids
