#pragma once
// The outbound lease of an account, in its least form: the exclusive right to change what the account
// has queued for its server. The synchronisation actor's replay of queued local changes holds it while it
// works, and account removal holds it so that the two never run at the same time. It is an advisory
// lock (flock) on "outbound-{account id}.lock" in the profile folder, so it also keeps out another
// process on the same profile; the lock goes with the file descriptor when the lease is dropped or the
// process ends. Lock order: the lease, then the writer turn.
//
// Under the lease the replayer claims the oldest ready row, makes the provider call and settles the row
// with exactly one step of the claimed kind. Every step is one immediate transaction that first makes
// sure the row is still in flight with the attempts value of its claim, so a settle for an older claim
// never overwrites a newer one. A failed step leaves the active operation in place: the holder may
// retry it or drop the lease, and the row is then claimed again. Dropping the lease writes nothing.

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::store::outbound {

// The sent copy as fetched from the server after a confirmed submission.
struct SentMessage {
    contracts::Bytes bytes;
    contracts::Fingerprint fingerprint;
    text::Instant received_at;
    contracts::Flags flags;
};

// Old and new server references of the rows a folder relocation moved: folders, then messages.
struct FolderRelocationReceipt {
    std::vector<std::pair<contracts::RemoteRef, contracts::RemoteRef>> folders;
    std::vector<std::pair<contracts::RemoteRef, contracts::RemoteRef>> messages;
};

class OutboundLease {
  public:
    OutboundLease(OutboundLease&& other) noexcept;
    OutboundLease& operator=(OutboundLease&& other) noexcept;
    OutboundLease(const OutboundLease&) = delete;
    OutboundLease& operator=(const OutboundLease&) = delete;
    ~OutboundLease();

    [[nodiscard]] contracts::LocalId account_id() const { return account_; }
    [[nodiscard]] const std::optional<ActiveReplay>& active() const { return active_; }

    // The oldest ready row of the account, checked and marked in flight with one more attempt; nothing
    // when none is ready. A row whose checks refuse it for good (its payload does not decode or has a
    // shape no replay runs, its kind is not replayed, its attempts are exhausted) is settled as failed
    // with that text and a notice, and the claim goes on with the next row: one bad row must not hold
    // the account's queue or its synchronisation for ever. Other refusals leave the row as it was and
    // are returned.
    [[nodiscard]] std::expected<std::optional<ReplayOperation>, StoreError> claim_next_operation();

    [[nodiscard]] std::expected<void, StoreError> finish_flag_change(FlagChangeOutcome outcome);

    // Draft uploads: the server's reference to the uploaded draft.
    [[nodiscard]] std::expected<void, StoreError> acknowledge_draft(const contracts::RemoteRef& mapping);

    // A draft upload, or a send still preparing (never one whose submission began), whose server
    // Drafts folder is gone and could not be made again: the row fails with `reason`. The local draft,
    // its link to a send and the row's reference of the bytes stay.
    [[nodiscard]] std::expected<void, StoreError> reject_draft_upload(std::string_view reason);

    // Sends, in this order: begin_submission before the provider is asked (preparing to submitting),
    // then record_submission_receipt when it answered (to confirmed) or reject_uncertain_submission when
    // the outcome cannot be known (failed), then finish_submission.
    [[nodiscard]] std::expected<void, StoreError> begin_submission(const contracts::RemoteRef& prepared);
    [[nodiscard]] std::expected<void, StoreError> record_submission_receipt(
        const records::SendReceipt& receipt);
    [[nodiscard]] std::expected<void, StoreError> reject_uncertain_submission();
    // Turns the draft into the sent copy (or deletes it), settles the row and collects the recipients.
    [[nodiscard]] std::expected<void, StoreError> finish_submission(const SentMessage& sent,
                                                                    const contracts::RemoteEnvelope& envelope,
                                                                    const records::SearchDocument& index);

    // Folder actions and permanent deletions: the server references of the rows marked with the active
    // operation (folders, then messages), and the two settle steps.
    [[nodiscard]] std::expected<
        std::pair<std::vector<contracts::RemoteRef>, std::vector<contracts::RemoteRef>>, StoreError>
    pending_folder_references() const;
    [[nodiscard]] std::expected<void, StoreError> finish_empty_trash_relocated(
        bool rejected, const std::optional<FolderRelocationReceipt>& receipt);
    [[nodiscard]] std::expected<void, StoreError> replay_permanent_deletion(bool rejected);

    // Calendar, contact and task changes (collaboration.hpp). acknowledge_collaboration: the server accepted
    // the active change; `receipt` is the server's reference of an upserted item, none for a deletion. The
    // local item must still be the one claimed. reject_collaboration: the server reported a revision
    // conflict; the row fails for good, keeping the local content and the change's blob reference.
    [[nodiscard]] std::expected<void, StoreError> acknowledge_collaboration(
        const std::optional<contracts::RemoteRef>& receipt);
    [[nodiscard]] std::expected<void, StoreError> reject_collaboration();

  private:
    friend std::expected<OutboundLease, StoreError> try_outbound_lease(const Store& store,
                                                                       contracts::LocalId account);
    OutboundLease(int fd, Store store, contracts::LocalId account)
        : fd_(fd), store_(std::move(store)), account_(account) {}

    int fd_ = -1;
    Store store_;
    contracts::LocalId account_;
    std::optional<ActiveReplay> active_;
};

// "outbound-{account id}.lock" in the profile folder.
[[nodiscard]] std::filesystem::path lease_path(const std::filesystem::path& profile_dir,
                                               contracts::LocalId account);

// Takes the lease without waiting: Busy while another holder (in this or another process) has it, Io
// when the lock file cannot be opened or locked.
[[nodiscard]] std::expected<OutboundLease, StoreError> try_outbound_lease(const Store& store,
                                                                          contracts::LocalId account);

}  // namespace quorvane::store::outbound
