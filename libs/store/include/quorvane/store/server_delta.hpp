#pragma once
// Applying what a mail server reports, folder by folder, since each folder's last checkpoint (its sync
// token): headers of messages listed in the folder, the flags of known messages, the messages that left
// it and the folder's new token. One call applies the reports of one account in one transaction, and
// only while every folder still holds the token its report was fetched from (compare-and-set), so a
// report fetched twice, or fetched before another pass moved the checkpoint, is refused whole.
//
// Local work comes first: a report is refused while the account has local changes ready for replay, a
// message this application sent keeps its state, and a message held by local work is never deleted.
//
// Three modes: a normal pass (tokens advance, new-mail notifications recorded), staging (headers stored
// ahead of the pass that stores the checkpoints; folder counts deferred and marked stale), and the Inbox
// preview of an account never synchronised (up to 50 recent headers, no token).

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/mobile_cache.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::remote {

inline constexpr std::string_view delta_too_large = "Server delta exceeds its size limit";
inline constexpr std::string_view preview_account_not_empty =
    "Inbox preview no longer targets an empty account";
inline constexpr std::string_view outbound_work_pending =
    "Outbound work appeared before inbound sync committed";
inline constexpr std::string_view duplicate_folder_in_batch = "Duplicate folder in sync batch";
inline constexpr std::string_view folder_crosses_account = "Folder sync crosses an account boundary";
inline constexpr std::string_view folder_token_changed = "Folder sync token changed";
inline constexpr std::string_view duplicate_message_in_delta = "Duplicate message in server delta";
inline constexpr std::string_view invalid_server_removal = "Invalid or overlapping server removal";
inline constexpr std::string_view envelope_mismatch =
    "Envelope belongs to another folder or has invalid size";
inline constexpr std::string_view deletion_waits_for_local_work =
    "Server deletion is waiting for pinned local work";
inline constexpr std::string_view preview_too_large = "Inbox preview exceeds 50 messages";

inline constexpr std::size_t max_delta_entries = 50000;
inline constexpr std::size_t max_sync_token_bytes = 65536;
// IMAP tokens carry the folder's UID list state and may be far longer.
inline constexpr std::size_t max_imap_sync_token_bytes = 8388608;
inline constexpr std::size_t max_preview_envelopes = 50;

// The changes of one folder since its checkpoint. Within it a remote id appears at most once across
// envelopes and flag updates, and a removed id in neither.
struct FolderDelta {
    std::vector<contracts::RemoteEnvelope> envelopes;
    std::vector<contracts::RemoteFlagsUpdate> flag_updates;
    std::vector<std::string> removed;  // remote ids of messages that left the folder
    std::string sync_token;            // the folder's new checkpoint
    friend bool operator==(const FolderDelta&, const FolderDelta&) = default;
};

struct FolderDeltaEntry {
    FolderDelta delta;
    contracts::LocalId folder_id;
    std::optional<std::string> base_token;  // the token the delta was fetched from; none the first time
    friend bool operator==(const FolderDeltaEntry&, const FolderDeltaEntry&) = default;
};

// Applies the entries in one transaction and publishes, after the commit: Messages/Changed with the
// changed ids ascending, Messages/Removed with the deleted ids in deletion order, and (not while
// staging) Folders/Changed with the entries' folder ids ascending when anything changed or counts were
// stale. Every refusal leaves the store as it was and publishes nothing.
[[nodiscard]] std::expected<void, StoreError> apply_server_delta(
    const Store& store, contracts::LocalId account, const std::vector<FolderDeltaEntry>& entries,
    bool advance_tokens, std::optional<mobile_cache::MobileMailPeriod> period, bool staging);

// A managed draft whose server copy left the folder it was recorded in during a header run, looked for
// by the run among the messages it listed: `found` is the one holding exactly the draft's bytes, none
// when no listed message does.
struct DraftCopySearch {
    contracts::LocalId draft;
    std::string lost;                  // the draft's server id before the run
    std::optional<std::string> found;  // the server id of the message with its bytes
    friend bool operator==(const DraftCopySearch&, const DraftCopySearch&) = default;
};

// As above; then, in the same transaction, for each draft of `searched` whose reference the batch
// dropped: the copy found becomes the copy its next save or send replaces, and a message row the run
// made for it goes; a copy found nowhere leaves nothing to replace.
[[nodiscard]] std::expected<void, StoreError> apply_server_delta(
    const Store& store, contracts::LocalId account, const std::vector<FolderDeltaEntry>& entries,
    bool advance_tokens, std::optional<mobile_cache::MobileMailPeriod> period, bool staging,
    const std::vector<DraftCopySearch>& searched);

// A managed draft of the account mapped to one of `remote_ids`, with what tells its bytes.
struct LostDraft {
    contracts::LocalId draft;
    std::string remote_id;
    std::uint64_t size = 0;
    contracts::Fingerprint fingerprint;
    friend bool operator==(const LostDraft&, const LostDraft&) = default;
};
[[nodiscard]] std::expected<std::vector<LostDraft>, StoreError> lost_drafts(
    const Store& store, contracts::LocalId account, const std::vector<std::string>& remote_ids);

// The account has no message and no folder with a sync token.
[[nodiscard]] std::expected<bool, StoreError> needs_inbox_preview(const Store& store,
                                                                  contracts::LocalId account);

// Stores up to 50 headers in the account's real Inbox ahead of its first full pass: Forbidden for any
// other folder; the folder keeps no token.
[[nodiscard]] std::expected<void, StoreError> seed_inbox_envelopes(
    const Store& store, contracts::LocalId folder, const std::vector<contracts::RemoteEnvelope>& envelopes);

}  // namespace quorvane::store::remote
