#pragma once
// The mail transfer journal: the durable, forward-only progress of one job that copies or moves a fixed
// list of messages into one destination folder. The job's `options_json` holds its TransferPlan and
// each planned message has one `job_items` row (seq = its index in the plan); both exist before any
// operation here runs, none of which creates a job or an item.
//
// Every step is one guarded UPDATE that names the state the caller believes the item is in, so a run
// killed at any point resumes from the last committed step: an item at `imported` already has its
// destination receipt and is never imported a second time, and a source message is deleted only by an
// item the journal records as `verified`. A stale caller gets Conflict("Transfer checkpoint changed")
// and must read the journal again. Counters are recounted in the step's transaction, never
// incremented. Notices are published after the commit: the job, then the plan's source messages.
//
// Every operation is blocking, with its own writer turn and "BEGIN IMMEDIATE" transaction (the read
// takes a pooled read connection and one read transaction), and every write refuses a job that is
// not a message transfer.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/transfer_plan.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::transfers {

// The progress of one item, in step order; the `state` column spells each as its name. An item leaves
// this order only for 'failed' or 'skipped', which are final and keep the step they left in `reason`.
enum class TransferItemStep : std::uint8_t { pending, staged, imported, verified, source_deleted, done };

// One journal row with its plan source.
struct TransferItem {
    std::uint32_t seq = 0;
    contracts::TransferSource source;                   // a copy of the plan source at index `seq`
    TransferItemStep step = TransferItemStep::pending;  // for a failed or skipped item, the step it left
    bool failed = false;
    bool skipped = false;
    std::optional<contracts::Fingerprint> fingerprint;  // the staged MIME, while the item holds it
    std::optional<contracts::RemoteRef>
        target;  // the destination receipt: plan target's account, no revision
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
    friend bool operator==(const TransferItem&, const TransferItem&) = default;
};

inline constexpr std::string_view not_a_message_transfer = "This is not a message transfer";
inline constexpr std::string_view incomplete_journal = "Incomplete transfer journal";
inline constexpr std::string_view invalid_item = "Invalid transfer item";
inline constexpr std::string_view source_mime_changed = "Source MIME changed before transfer staging";
inline constexpr std::string_view checkpoint_changed = "Transfer checkpoint changed";
inline constexpr std::string_view item_already_settled = "Transfer item already settled";
inline constexpr std::string_view invalid_transition = "Invalid transfer checkpoint transition";
inline constexpr std::string_view invalid_receipt = "Invalid destination receipt";
inline constexpr std::string_view receipt_immutable = "Destination receipt is immutable";
inline constexpr std::string_view completed_cannot_fail = "Completed transfer cannot fail";
inline constexpr std::string_view invalid_control = "Invalid transfer control";
inline constexpr std::string_view already_finished = "Transfer already finished";
inline constexpr std::string_view not_cancelled = "Transfer is not cancelled";
inline constexpr std::string_view finish_source_cleanup =
    "Finish confirmed source cleanup before settling cancellation";
inline constexpr std::string_view unfinished_items = "Transfer still has unfinished items";
inline constexpr std::string_view transfer_cancelled = "Transfer cancelled";
inline constexpr std::string_view incomplete_warning =
    "Some messages were not transferred. Review failed or skipped items.";

// A transfer job's kind and the text of its plan, read inside the caller's transaction (both journals
// start from it). NotFound without the job; Json when the kind does not read.
struct StoredJobPlan {
    records::JobKind kind = records::JobKind::CopyMessages;
    std::string options;
};
[[nodiscard]] std::expected<StoredJobPlan, StoreError> stored_job_plan(sqlite::Connection& connection,
                                                                       contracts::LocalId job);

// The item's name as the `state` column holds it.
[[nodiscard]] std::string_view step_name(TransferItemStep step);

// Plan and rows from one read snapshot, in seq order. A plan of another kind or version, or with 0 or
// more than 256 sources, is refused (Invalid, or Json when it does not read); rows not one per source
// are Invalid(incomplete_journal); a row with a seq outside the plan, an unknown state or step, a failed
// or skipped row without its step, or a fingerprint that is not 32 bytes fails the read as Sql.
[[nodiscard]] std::expected<std::vector<TransferItem>, StoreError> transfer_items(const Store& store,
                                                                                  contracts::LocalId job);

// Stores `mime` as a blob and moves the item from pending to staged holding that reference. The bytes
// must be the planned ones: the planned size and, when known, the planned fingerprint; a Gmail or
// Exchange source may differ in size when no fingerprint was planned, since those servers give the MIME
// they generate, not a stored copy. On any failure the blob reference is given back.
[[nodiscard]] std::expected<void, StoreError> stage_transfer_item(const Store& store, contracts::LocalId job,
                                                                  std::uint32_t seq, std::string_view mime);

// Counts one more attempt on an unsettled item and answers the new count; no notice.
[[nodiscard]] std::expected<std::uint32_t, StoreError> begin_transfer_attempt(const Store& store,
                                                                              contracts::LocalId job,
                                                                              std::uint32_t seq);

// One forward step: staged to imported with the destination `receipt`, imported to verified, verified to
// source_deleted (move) or done (copy), source_deleted to done. Reaching done gives back what the item
// held (blob reference, the message's in-flight mark) and recounts `done`. The job's state is not
// consulted: a paused or cancelled job still records steps its run already took.
[[nodiscard]] std::expected<void, StoreError> checkpoint_transfer_item(
    const Store& store, contracts::LocalId job, std::uint32_t seq, TransferItemStep from, TransferItemStep to,
    const std::optional<contracts::RemoteRef>& receipt);

// Ends the item at `from` as failed (keeping its staging until a cancelled job is settled) or, with
// `skip`, as skipped (giving its staging back), with `error` as its last error.
[[nodiscard]] std::expected<void, StoreError> fail_transfer_item(const Store& store, contracts::LocalId job,
                                                                 std::uint32_t seq, TransferItemStep from,
                                                                 std::string_view error, bool skip);

// Resumes (queued), pauses or cancels the job; resuming starts every unsettled item's attempts afresh.
// A cancelled job takes no control, a done one only cancellation.
[[nodiscard]] std::expected<void, StoreError> control_transfer(const Store& store, contracts::LocalId job,
                                                               records::JobState state);

// Closes a cancelled job: gives back every item's staging and in-flight mark and skips every unsettled
// item with `reason` its state and last error "Transfer cancelled". Refused while an item's source is
// already deleted and the item not yet done.
[[nodiscard]] std::expected<void, StoreError> settle_cancelled_transfer(const Store& store,
                                                                        contracts::LocalId job);

// A queued or running job becomes running (another state is left as it is); no plan check, no notice.
[[nodiscard]] std::expected<void, StoreError> start_transfer_run(const Store& store, contracts::LocalId job);
// A queued or running job becomes paused with `error` as its reason; another state is left as it is.
[[nodiscard]] std::expected<void, StoreError> pause_transfer_run(const Store& store, contracts::LocalId job,
                                                                 std::string_view error);
// Once no item is unsettled, a queued or running job becomes done, with the warning when any item failed
// or was skipped; a paused or cancelled job is left as it is.
[[nodiscard]] std::expected<void, StoreError> finish_transfer_run(const Store& store, contracts::LocalId job);

}  // namespace quorvane::store::transfers
