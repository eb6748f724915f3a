#pragma once
// The outbound replay: an account's queued local changes (flag changes, permanent deletions, folder
// actions, draft uploads and discards, sends, calendar, contact and task edits) carried to its server,
// oldest first, under the account's outbound lease. One call claims at most `batch_size` rows and
// settles each through the store's lease step of its kind before it claims the next; the first notice
// or error ends the call.
//
// The pass calls replay_outbound with its context (store, provider, account) at the start of every pass.
// A provider or store error leaves the claimed row in flight, to be claimed again by a later pass; a
// notice means the row was settled as failed.

#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/sync/error.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::sync::outbound {

// What the synchronisation pass hands in; a call that claims this many may have left more queued.
inline constexpr std::uint32_t pass_batch_size = 20;
inline constexpr std::uint32_t max_batch_size = 100;

// The notices of the deletion settlement, of folder actions and of calendar, contact and task
// conflicts. Flag change notices are the store's (flag_change_failure_text) and the delivery notice is
// store::outbound::delivery_not_confirmed: the row's last error and the notice are the same text.
inline constexpr std::string_view deletion_rejected =
    "The server rejected permanent deletion. Local messages were retained; other mail synchronization can "
    "continue.";
inline constexpr std::string_view gmail_deletion_rejected =
    "Gmail rejected permanent deletion or a selected message is no longer in Trash. Local messages were "
    "retained; synchronize and retry.";
inline constexpr std::string_view folder_action_rejected =
    "The server rejected the folder action. System folders and folders without deletion permission cannot "
    "be deleted. The local view was restored.";
// The row's last error is the store's own text (store::collaboration::revision_conflict_retained).
inline constexpr std::string_view collaboration_conflict =
    "Calendar, contact or task conflict: local changes were retained. Mail synchronization can continue; "
    "conflict resolution is required.";

// The notices of a draft upload and of a send whose Drafts folder is gone from the server and could not
// be made again there: the row fails, and the draft stays on this computer.
inline constexpr std::string_view draft_folder_missing =
    "The draft could not be saved on the server: its Drafts folder no longer exists there and could not be "
    "created again. The draft was kept on this computer.";
inline constexpr std::string_view send_draft_folder_missing =
    "The message was not sent: its Drafts folder no longer exists on the server and could not be created "
    "again. The message was kept on this computer.";

// The labels of the replay's own Unsupported errors.
inline constexpr std::string_view provider_mismatch = "Outbound provider does not match account";
inline constexpr std::string_view no_mail_service = "Mail synchronization";

// The warning of a send that went out while its server draft could not be deleted as recorded (its
// folder was made anew, or the server refused): the server may still hold the draft, which the next
// synchronisation brings back as a local draft of a message already sent.
[[nodiscard]] std::string draft_may_remain(std::string_view subject);

// Told, as each row settles, the warning of a row that settled but left something on the server for
// the user to check; told at once, so that a later row that fails the call loses no warning.
using WarningSink = std::function<void(std::string)>;

// The number of rows replayed and settled in this call: 0 without taking the lease when nothing is
// ready, `batch_size` when the call stopped at its budget. `batch_size` must be 1 to 100.
[[nodiscard]] asio::awaitable<std::expected<std::uint32_t, SyncError>> replay_outbound(
    store::Store store, std::shared_ptr<contracts::Provider> provider, contracts::LocalId account,
    std::uint32_t batch_size, WarningSink warn = {});

// Sets all seven flags of a freshly saved server draft to `flags`; nothing, at once, without flags.
[[nodiscard]] contracts::Async<void> apply_draft_flags(std::shared_ptr<contracts::MailProvider> mail,
                                                       contracts::RemoteRef draft,
                                                       std::optional<contracts::Flags> flags);

}  // namespace quorvane::sync::outbound
