#pragma once
// The status one account's actor publishes: its state, the sentence shown with it, the progress of the
// counted steps of the mail header phase, the transfer rate and the collaboration phases' warnings, on a
// single-value watch channel that the core's scheduler reads. The writers below each replace their own
// fields and raise the channel's version, whether or not the value changed.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/runtime/watch.hpp>
#include <quorvane/sync/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::sync::actor {

// `connecting` is the core's account runner's own state while it connects the account, before an actor
// runs; the actor never publishes it.
enum class SyncState { syncing, idle, error, auth_required, backoff, connecting };

// "syncing", "idle", "error", "auth_required", "backoff", "connecting": the texts the scheduler forwards.
[[nodiscard]] std::string_view to_text(SyncState state);

struct Transfer {
    std::uint64_t received_bytes = 0;  // the provider's total since it was made
    double bytes_per_second = 0;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct SyncStatus {
    SyncState state = SyncState::syncing;
    std::optional<std::string> detail;
    std::optional<double> progress;  // done / total of the current counted step
    std::optional<Transfer> transfer;
    // contacts, calendar, tasks, then those the replay of local changes left; never an empty list
    std::optional<std::vector<std::string>> warnings;
    contracts::LocalId account;
    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

using StatusSender = rt::watch::Sender<SyncStatus>;
using StatusReceiver = rt::watch::Receiver<SyncStatus>;

// Progress of the mail header phase. Paths are folders' full paths.
struct FindingFolders {};
struct LoadingRecent {
    std::string path;
};
struct Folders {
    std::optional<std::string> path;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
struct CheckingRemovals {};
struct Removals {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
struct Saving {};
using HeaderProgress =
    std::variant<FindingFolders, LoadingRecent, Folders, CheckingRemovals, Removals, Saving>;

// Texts of the running steps end in U+2026, never in three dots.
inline constexpr std::string_view checking_pending_changes = "Checking pending changes…";
inline constexpr std::string_view waiting_for_database = "Waiting for local database updates…";

// Sets state and detail, clears progress; transfer, warnings and account stay.
void status(StatusSender& sender, SyncState state, std::optional<std::string> detail);
// "syncing" with the report's text and fraction.
void header_progress(StatusSender& sender, const HeaderProgress& report);
// The present warnings in the order contacts, calendar, tasks, then those of the replay; none when
// none is present.
void publish_warnings(StatusSender& sender, const std::optional<std::string>& contacts,
                      const std::optional<std::string>& calendar, const std::optional<std::string>& tasks,
                      const std::vector<std::string>& replay = {});

// The detail text and fraction of a header progress report.
[[nodiscard]] std::string progress_text(const HeaderProgress& report);
[[nodiscard]] std::optional<double> progress_fraction(const HeaderProgress& report);

// Classifies one collaboration phase's result: success gives no warning; an error that means the account
// or its database is busy, or that the provider throttles, is passed on to end the pass; any other error
// becomes the warning "{label}: {text}" and is dropped.
[[nodiscard]] std::expected<std::optional<std::string>, SyncError> collaboration_warning(
    const std::expected<void, SyncError>& result, std::string_view label);

}  // namespace quorvane::sync::actor
