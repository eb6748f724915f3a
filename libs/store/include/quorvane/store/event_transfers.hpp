#pragma once
// The appointment transfer journal: the durable progress of one job that copies or moves a fixed list
// of calendar events into one destination calendar. Unlike the mail journal, the plan in the job's
// `options_json` is the record: each item carries its step, destination reference, error and attempt
// count, and every write rewrites the plan, recounts the job's counters from it and mirrors every item
// into its `job_items` row. Jobs, plans and item rows exist before any operation here runs.
//
// A checkpoint is a compare-and-set on the item's step (and the absence of an error): a stale caller
// gets Conflict("Calendar transfer changed") and reads the plan again. An item with an error has failed
// and is finished whatever its step. Notices are published after the commit.
//
// Every operation is blocking; writes take a writer turn and one "BEGIN IMMEDIATE" transaction.

#include <quorvane/contracts/event_transfer_plan.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace quorvane::store::event_transfers {

inline constexpr std::string_view not_a_calendar_transfer = "Not a calendar transfer";
inline constexpr std::string_view invalid_checkpoint = "Invalid calendar transfer checkpoint";
inline constexpr std::string_view invalid_receipt = "Invalid calendar destination receipt";
inline constexpr std::string_view transfer_changed = "Calendar transfer changed";
inline constexpr std::string_view repair_changes_identity =
    "Calendar repair cannot change destination identity";
inline constexpr std::string_view receipt_immutable = "Calendar receipt is immutable";
inline constexpr std::string_view source_changed_before_cleanup =
    "Source appointment changed; refresh before cleanup";
inline constexpr std::string_view source_changed = "Source appointment changed during transfer";
inline constexpr std::string_view not_imported = "Destination has not been imported";
inline constexpr std::string_view uid_changed = "Destination UID changed";
inline constexpr std::string_view finish_deletion_first = "Finish confirmed deletion before cancellation";
inline constexpr std::string_view incomplete_warning =
    "Some appointments were not transferred. Review the details.";

// An item's error keeps at most this many characters (code points, not bytes); the rest is dropped.
inline constexpr std::size_t max_error_chars = 512;

// The plan from one read transaction. NotFound without the job; Json when its kind or plan does not
// read; Invalid for another kind of job, another plan version, or 0 or more than 256 items.
[[nodiscard]] std::expected<contracts::EventTransferPlan, StoreError> event_transfer_plan(
    const Store& store, contracts::LocalId job);

// A queued job becomes running; a job in another state is left as it is.
[[nodiscard]] std::expected<void, StoreError> start_event_transfer(const Store& store,
                                                                   contracts::LocalId job);

// One step of item `index`: staged to imported with the destination `receipt` (revision included);
// imported to imported with a receipt of the same destination (a repair that replaces the revision);
// imported to verified; verified to source_deleted (move) or done (copy); source_deleted to done, which
// deletes the local copy of the moved source when it is still the planned one. Reaching done gives back
// the item's staged blob. The job's state is not consulted.
[[nodiscard]] std::expected<void, StoreError> checkpoint_event_transfer(
    const Store& store, contracts::LocalId job, std::size_t index, contracts::TransferStep from,
    contracts::TransferStep to, const std::optional<contracts::RemoteRef>& receipt);

// Records the item's failure: its error becomes the first 512 characters of `error` and its attempts
// grow by one; its step is unchanged.
[[nodiscard]] std::expected<void, StoreError> fail_event_transfer(const Store& store, contracts::LocalId job,
                                                                  std::size_t index, std::string_view error);

// Nothing when the stored source appointment is still the planned one (content, server reference and
// revision, calendar); Conflict(source_changed) otherwise, NotFound when it is gone. Writes nothing.
[[nodiscard]] std::expected<void, StoreError> check_event_transfer_source(const Store& store,
                                                                          contracts::LocalId job,
                                                                          std::size_t index);

// Writes the destination appointment of an imported or verified item into the local events of the
// destination calendar: the row found by the item's destination server id, or a new row from the event
// sequence. `ical` is the destination's text and `input` its parsed content, whose UID must be the
// source's. The row takes the server id and revision of the item's destination reference; the journal
// is not changed. An existing row that a transfer still holds or that waits for a server change is
// refused with that guard's Conflict. On a failure the text's reference is given back, so every count
// is as before unless that release fails, whose error is then returned.
[[nodiscard]] std::expected<void, StoreError> project_event_transfer_target(
    const Store& store, contracts::LocalId job, std::size_t index, std::string_view ical,
    const collections::EventInput& input);

// Closes the job when nothing is left to do. A cancelled job first skips every unfinished item and gives
// back its staging; a failed item keeps its step and its error, so the reasons stay to be read, and
// gives back its staging too. Refused while an unfailed item's source is already deleted. A running or
// queued job whose items are all finished becomes done, with the warning when any failed. True when the
// job needs no further work.
[[nodiscard]] std::expected<bool, StoreError> settle_event_transfer(const Store& store,
                                                                    contracts::LocalId job);

}  // namespace quorvane::store::event_transfers
