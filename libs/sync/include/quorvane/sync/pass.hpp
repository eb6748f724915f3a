#pragma once
// One synchronisation pass of an account: the queued local changes go to the server first; then, when a
// remote synchronisation is due, contacts, calendars, tasks and mail headers come from the server and the
// mail push subscription is renewed; last, message bodies are cached for offline use. The actor runs one
// pass at a time and decides from its outcome when the next one starts.
//
// The phases are reached through `Phases`, one callable each, so that the replay of local changes, the
// mail header synchronisation and the offline download (built beside this frame) are wired in by whoever
// spawns the actor. A phase left unset is one the account does not run: no replay answers 0 changes, no
// header synchronisation answers no folders, no download answers 0 bodies.

#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/runtime/semaphore.hpp>
#include <quorvane/sync/context.hpp>
#include <quorvane/sync/error.hpp>
#include <quorvane/sync/outbound.hpp>
#include <quorvane/sync/status.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::sync::actor {

// Local changes replayed per pass; a pass that uses all of them ends at once and the next starts 1 ms on.
inline constexpr std::uint64_t outbound_budget = 20;
// Message bodies cached per pass; a full batch likewise asks for the next pass at once.
inline constexpr std::uint64_t download_budget = 20;
// Passes of all accounts running at the same time.
inline constexpr std::size_t concurrent_passes = 4;

inline constexpr std::string_view contacts_label = "Contacts";
inline constexpr std::string_view calendar_label = "Calendar";
inline constexpr std::string_view tasks_label = "Tasks";
inline constexpr std::string_view checking_contacts = "Checking contacts…";
inline constexpr std::string_view checking_calendars = "Checking calendars…";
inline constexpr std::string_view checking_tasks = "Checking tasks…";

struct PassOutcome {
    std::uint64_t downloaded = 0;  // bodies of a batch worked through whole; 0 when none ran or it stopped
    bool more_outbound = false;    // the replay used its whole budget
    friend bool operator==(const PassOutcome&, const PassOutcome&) = default;
};

// The actor's fields that a pass reads and writes; owned by the actor, lent to one pass at a time.
struct PassState {
    bool remote_due = true;      // contacts, calendars, tasks and mail headers are due
    bool outbound_done = false;  // this pass's replay finished without error
    bool mail_enabled = false;   // the provider's capabilities have mail
    std::optional<std::string> contacts_warning;
    std::optional<std::string> calendar_warning;
    std::optional<std::string> tasks_warning;
    // Left by rows the replay settled with something on the server for the user to check (a sent
    // message whose draft may remain); kept until the actor is woken or started again.
    std::vector<std::string> replay_warnings;
    std::chrono::steady_clock::time_point last_remote_sync;  // the end of the last mail header phase
    std::unique_ptr<contracts::PushStream> push_subscription;
    // Contacts, calendars and tasks are listed in the next remote synchronisation. It stays false while
    // the actor only retries a mail header phase that answered Busy, so that a long transfer job does not
    // make the collections be listed four times a second; it is set again with every other reason for a
    // remote synchronisation, and once a minute while the retries last.
    bool collaboration_due = true;
    std::chrono::steady_clock::time_point last_collaboration_sync;
};

struct Phases {
    using Replay = std::function<asio::awaitable<std::expected<std::uint64_t, SyncError>>(
        SyncContext, std::uint64_t, outbound::WarningSink)>;
    using Collection = std::function<asio::awaitable<std::expected<void, SyncError>>(SyncContext)>;
    // The server references of the folders the server listed, Inbox first.
    using Headers =
        std::function<asio::awaitable<std::expected<std::vector<contracts::RemoteRef>, SyncError>>(
            SyncContext, std::shared_ptr<StatusSender>)>;
    using Download = std::function<asio::awaitable<std::expected<std::uint64_t, SyncError>>(
        SyncContext, std::shared_ptr<StatusSender>, std::uint64_t)>;

    Replay replay_outbound;  // (context, budget, warnings) -> changes handled
    Collection refresh_contacts;
    Collection refresh_calendars;
    Collection refresh_tasks;
    Headers sync_headers_with_progress;
    Download download_offline;  // (context, status, batch size) -> bodies cached
};

// The phases this component builds itself: the replay, contacts, calendars and tasks (collaboration.hpp,
// calendar.hpp), mail headers and the offline download (mail_headers.hpp).
[[nodiscard]] Phases standard_phases();

// The process-wide limit of concurrent passes.
[[nodiscard]] std::shared_ptr<rt::Semaphore> sync_rounds();

[[nodiscard]] asio::awaitable<std::expected<PassOutcome, SyncError>> run_pass(
    SyncContext context, std::shared_ptr<PassState> state, std::shared_ptr<StatusSender> sender,
    std::shared_ptr<const Phases> phases);

}  // namespace quorvane::sync::actor
