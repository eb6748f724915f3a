#pragma once
// The calendars and task lists of the accounts as the store lists them: calendars for the Local Folders
// provider and the account synchronisation, task lists for the synchronisation, which first makes sure
// that every Local Folders account has its own writable list "My tasks".

#include <quorvane/contracts/event.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::calendars {

// A `calendars` row read by column name; ids must be positive and remote_id present.
[[nodiscard]] std::expected<contracts::Calendar, sqlite::Error> calendar_from_row(
    const sqlite::Statement& row);

// The account's calendars in id order; one unreadable row fails the listing.
[[nodiscard]] std::expected<std::vector<contracts::Calendar>, StoreError> calendars(
    const Store& store, contracts::LocalId account);

}  // namespace quorvane::store::calendars

namespace quorvane::store::tasks {

inline constexpr std::string_view local_task_list_remote_id = "local-tasks";
inline constexpr std::string_view local_task_list_name = "My tasks";

struct TaskList {
    contracts::LocalId id;
    contracts::LocalId account_id;
    std::string remote_id;
    std::optional<std::string> remote_rev;
    std::string name;
    std::string colour;
    bool can_write = false;
    std::optional<std::string> sync_token;
    friend bool operator==(const TaskList&, const TaskList&) = default;
};

// Every task list, ordered by account and id, leaving out accounts being removed. Takes a writer turn
// first, to add the list "local-tasks" to a Local Folders account that has none yet.
[[nodiscard]] std::expected<std::vector<TaskList>, StoreError> task_lists(const Store& store);

}  // namespace quorvane::store::tasks
