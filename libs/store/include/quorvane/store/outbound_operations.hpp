#pragma once
// The replay queue's side of a queued local change: when a `local_ops` row is ready, what a claim hands
// the replayer for each kind of row, and the checks a claim runs against the current store before it
// does. The lease that claims and settles (outbound_lease.hpp) keeps the handed-out operation as its
// active one; the settle steps test its kind.
//
// A row is ready while it is pending or in flight, except that a pending send waits for its integer
// `not_before`. An in-flight row is ready: its holder vanished (crash, dropped lease) and it is offered
// again, with one more attempt.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/records/operations.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::store::outbound {

// Inserted unchanged after "account_id=?1 AND " by every query that asks whether an account has work
// to replay, so that the claim, the synchronisation queries and the delta guard agree on one rule.
inline constexpr std::string_view outbound_ready_sql =
    "state IN('pending','inflight') AND\n"
    "    (kind<>'\"Send\"' OR state='inflight' OR "
    "typeof(json_extract(payload_json,'$.not_before'))<>'integer'\n"
    "     OR json_extract(payload_json,'$.not_before')<=unixepoch())";

// A message whose sidecar carries a `draft` object: edited here, uploaded by the replay. The claim and
// settle steps never take the server id from this record; they read it with their own statements.
struct ManagedDraft {
    contracts::LocalId id;
    contracts::LocalId account_id;
    contracts::LocalId folder_id;
    contracts::LocalId thread_id;
    std::optional<contracts::Fingerprint> blob_hash;
    contracts::Flags flags;
    std::vector<contracts::Address> to;
    std::vector<contracts::Address> cc;
    std::vector<contracts::Address> bcc;
    std::uint32_t revision = 0;
};

// NotFound without a row; Conflict "Message is not a managed draft" without a draft revision; Conflict
// "Draft is not editable" unless its draft state is version 1 with a non-zero revision, the draft flag
// set and the deleted flag clear.
[[nodiscard]] std::expected<ManagedDraft, StoreError> load_managed_draft(sqlite::Connection& connection,
                                                                         contracts::LocalId message);

// The replay of a SetFlags row: the server messages (drafts included, by their server ids).
struct FlagChange {
    std::vector<contracts::RemoteRef> messages;
    records::FlagsPatch patch;
    text::Instant created_at;
    friend bool operator==(const FlagChange&, const FlagChange&) = default;
};

// Server messages to delete for good; 1 to 256.
struct Delete {
    std::vector<contracts::RemoteRef> messages;
    friend bool operator==(const Delete&, const Delete&) = default;
};

// The server copy of a discarded draft, with what its upload recorded of it.
struct DiscardDraft {
    contracts::LocalId draft_id;
    // None when the draft has no server copy to remove: its copy went with a Drafts folder deleted,
    // rebuilt or made anew on the server, and no upload of it is waiting.
    std::optional<contracts::RemoteRef> draft;
    friend bool operator==(const DiscardDraft&, const DiscardDraft&) = default;
};

struct Trash {
    records::TrashOperation operation;
    friend bool operator==(const Trash&, const Trash&) = default;
};

// A queued calendar, contact or task change whose kind matches its flags. Its replay target (the
// collection's and item's server state) and settle steps belong to the collaboration module.
struct Collaboration {
    records::LocalOpKind kind = records::LocalOpKind::UpsertEvent;
    records::CollaborationOperation operation;
    friend bool operator==(const Collaboration&, const Collaboration&) = default;
};

// A server mapping of a draft: the draft's server id and revision.
struct DraftMapping {
    std::string remote_id;
    std::optional<std::string> remote_rev;
    // The copy that the draft's last upload left, kept after the draft's own reference was dropped (its
    // copy left the folder it was recorded in): replaced like a mapping, but the draft maps nothing.
    bool earlier = false;
    friend bool operator==(const DraftMapping&, const DraftMapping&) = default;
};

// The upload of one draft revision into the server's Drafts folder.
struct DraftOperation {
    contracts::RemoteRef folder;           // the server Drafts folder
    std::optional<DraftMapping> existing;  // absent for a first upload
    contracts::LocalId account;
    contracts::LocalId draft_id;
    contracts::Fingerprint blob_ref;
    std::uint32_t revision = 0;
    std::optional<contracts::Flags> flags;
    std::uint8_t version = 0;

    // Invalid "Invalid draft server mapping" unless `target` names this operation's account, its server
    // id is 1 to 4096 bytes and its revision (when present, possibly empty) at most 4096 bytes, neither
    // holding a C0 control, DEL or a C1 control.
    [[nodiscard]] std::expected<void, StoreError> validate_target(const contracts::RemoteRef& target) const;
    friend bool operator==(const DraftOperation&, const DraftOperation&) = default;
};

// One queued send, checked against the draft it sends.
struct SendOperation {
    std::string drafts_folder_remote_id;
    // The draft's server copy that the send's upload replaces: its mapping, or the copy its last upload
    // left once that mapping was dropped; empty when there is none, and the send uploads afresh.
    std::string draft_remote_id;
    std::optional<std::string> draft_remote_rev;  // as the draft's upload recorded it
    contracts::LocalId draft_id;
    contracts::LocalId account;
    contracts::LocalId operation_id;  // the queued row
    records::SmtpEnvelope envelope;
    contracts::Fingerprint blob_ref;
    std::uint32_t revision = 0;
    bool save_to_sent = false;
    std::optional<records::SendReceipt> receipt;  // set once the submission was confirmed

    // As DraftOperation::validate_target, for this send's account.
    [[nodiscard]] std::expected<void, StoreError> validate_target(const contracts::RemoteRef& target) const;
    friend bool operator==(const SendOperation&, const SendOperation&) = default;
};

// An interrupted submission was failed during the claim; the caller claims again.
struct SendRejected {
    friend bool operator==(const SendRejected&, const SendRejected&) = default;
};

using ReplayOperation = std::variant<FlagChange, Delete, DiscardDraft, Trash, Collaboration, DraftOperation,
                                     SendOperation, SendRejected>;

// The claimed row as the lease keeps it until a settle step of the same kind ends it.
struct ActiveReplay {
    contracts::LocalId id;
    std::uint32_t attempts = 0;  // as written by the claim; every settle step is guarded by it
    ReplayOperation operation;
};

// Claim checks of a CreateDraft or UpdateDraft row, inside the claim's transaction.
[[nodiscard]] std::expected<DraftOperation, StoreError> check_queued_draft(
    sqlite::Connection& connection, contracts::LocalId account, records::LocalOpKind kind,
    const records::DraftPayload& payload);

// Claim checks of a Send row, run again by every send step inside its own transaction.
[[nodiscard]] std::expected<SendOperation, StoreError> check_queued_submission(
    sqlite::Connection& connection, contracts::LocalId account, contracts::LocalId operation,
    const records::SendPayload& payload);

// Conflict "Draft is queued for sending or discard and cannot be edited" while the draft is linked to a
// queued send, marked discarded or pending purge; a missing row is the statement layer's failure.
[[nodiscard]] std::expected<void, StoreError> ensure_draft_editable(sqlite::Connection& connection,
                                                                    contracts::LocalId message);

// The stored texts of a flag change's failures.
enum class FlagChangeOutcome : std::uint8_t {
    Applied,
    ServerConflict,
    MessagesMissing,
    NotPermitted,
    NotSupported
};
// Empty for Applied.
[[nodiscard]] std::string_view flag_change_failure_text(FlagChangeOutcome outcome);

// The text a submission whose outcome cannot be known is failed with.
inline constexpr std::string_view delivery_not_confirmed =
    "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery.";

}  // namespace quorvane::store::outbound
