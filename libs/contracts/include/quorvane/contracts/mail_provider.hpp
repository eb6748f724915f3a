#pragma once
// The mail service of a provider object, reached through Provider::mail(), and the records only
// this service passes. Every mail operation of the system goes through it: migration inventories,
// export and import, folder synchronisation, and the replay of local changes.
//
// Nineteen operations are pure virtual. The other sixteen have a default, so that a provider only
// implements what its protocol can do while a caller may still call every operation. A default
// either refuses with Unsupported naming the feature (and never touches a server), completes at
// once with a neutral value, or is built from required operations of the same object, awaiting
// them one after another and passing their errors on unchanged.
//
// References handed in must belong to the provider's own account (account_guard.hpp). Checkpoints
// and cursors are opaque texts that only the issuing provider reads; callers store them and hand
// them back unchanged, and no checkpoint means "from the beginning". A provider may be asked for
// the same page or batch again after a failure and must answer from the cursor or checkpoint alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/bytes.hpp"
#include "quorvane/contracts/folder.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/contracts/remote_records.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

// One page of a folder's inventory for migration.
struct MigrationPage {
    std::vector<RemoteRef> entries;   // the page's messages, in the provider's order
    std::optional<std::string> next;  // cursor of the next page; absent when the folder is complete
    friend bool operator==(const MigrationPage&, const MigrationPage&) = default;
};

// A message exported for copying.
struct MimeExport {
    Bytes mime;  // RFC 5322 / MIME, exactly as the server holds it
    MessageMeta meta;
    friend bool operator==(const MimeExport&, const MimeExport&) = default;
};

// A message handed to import_mime. The fingerprint travels with the bytes so that a destination
// can prove it stores what the source exported; a provider refuses a request whose fingerprint
// does not match its bytes.
struct MimeImport {
    MessageMeta meta;  // received time, flags and keywords to give the stored message
    SharedBytes mime;
    Fingerprint fingerprint;  // SHA-256 of `mime`
    // Stored messages that are already the copies of other source messages with the same bytes. A
    // destination that looks for an identical message before storing passes over these, so that
    // each source message gets a copy of its own, with its own flags, keywords and received time.
    std::vector<RemoteRef> copies_of_others;
    // Other source messages with these very bytes whose flags, received time and keywords the caller
    // knows (`meta`), each with the stored message it records as that message's copy (among
    // `copies_of_others`). A copy that carries this message's flags and received time and none of
    // its twins' is this message's, although named above; a stored message that carries a twin's
    // and not this message's is passed over. The bytes alone cannot tell twins apart, their flags
    // and received time can.
    struct Twin {
        MessageMeta meta;
        RemoteRef copy;
        friend bool operator==(const Twin&, const Twin&) = default;
    };
    std::vector<Twin> twins;
    // Set by a caller that has itself read `mime` with the MIME parser (mime::parse) and computed
    // `fingerprint` from these very bytes: a destination that would check both again before storing
    // may take them as checked, so that a message is parsed and hashed once on its way.
    bool checked_by_caller = false;

    // With the fingerprint computed from `mime`.
    [[nodiscard]] static MimeImport of(MessageMeta meta, SharedBytes mime);
    [[nodiscard]] bool fingerprint_matches() const;

    friend bool operator==(const MimeImport&, const MimeImport&) = default;
};

// The result of sync_folder and sync_folder_bounded, and the delta the store applies.
struct MailSyncBatch {
    std::vector<RemoteEnvelope> envelopes;        // new or changed since the checkpoint
    std::vector<RemoteFlagsUpdate> flag_updates;  // flag changes of messages the caller holds
    std::vector<std::string> removed;             // server ids of messages that left the folder
    std::string checkpoint;                       // for the next synchronisation of this folder
    friend bool operator==(const MailSyncBatch&, const MailSyncBatch&) = default;
};

// The mail period of a bounded synchronisation. Providers key their checkpoints by the day count,
// so a changed period starts a fresh listing, and list only messages received from the cutoff on.
struct SyncBound {
    text::Instant cutoff;  // derived by the caller from `days`
    std::uint16_t days = 0;
    friend bool operator==(const SyncBound&, const SyncBound&) = default;
};

struct MimeExportWithMemberships {
    MimeExport message;
    std::vector<RemoteRef> memberships;  // the asked-about folders that hold the message, in order
    friend bool operator==(const MimeExportWithMemberships&, const MimeExportWithMemberships&) = default;
};

struct SearchQuery {
    std::string text;
    std::vector<std::string> folders;  // folder server ids; empty means the provider's whole scope
    std::uint32_t offset = 0;          // leading matches to skip
    std::uint32_t limit = 0;           // the most references to return
    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// A push notice carries no content: it only tells the caller to synchronise again.
struct PushNotice {
    friend bool operator==(const PushNotice&, const PushNotice&) = default;
};

// A running push subscription. next() waits for the next notice; an error ends the stream (the
// following next() answers nullopt), and destroying the stream ends the subscription.
class PushStream {
  public:
    virtual ~PushStream() = default;
    virtual asio::awaitable<std::optional<std::expected<PushNotice, ProviderError>>> next() = 0;
};

// What relocate_folder_references moved: (old, new) reference pairs, folders first. The store
// checks the counts against the rows it marked, so "nothing to report" is nullopt, never an empty
// receipt.
struct FolderRelocationReceipt {
    std::vector<std::pair<RemoteRef, RemoteRef>> folders;
    std::vector<std::pair<RemoteRef, RemoteRef>> messages;
    friend bool operator==(const FolderRelocationReceipt&, const FolderRelocationReceipt&) = default;
};

class MailProvider {
  public:
    // 1. Names the server mailbox this provider reaches, so that a migration from a mailbox into
    // itself can be refused. Default: nullopt (cannot tell; no comparison is made).
    virtual Async<std::optional<std::string>> migration_identity();
    // 2.
    virtual Async<std::vector<RemoteFolder>> list_folders() = 0;
    // 3.
    virtual Async<RemoteFolder> create_folder(std::optional<RemoteRef> parent, std::string name) = 0;
    // 4.
    virtual Async<void> rename_folder(RemoteRef folder, std::string new_name) = 0;
    // 5. Callers pass the reference that prepare_folder_move returned.
    virtual Async<void> delete_folder(RemoteRef folder) = 0;
    // 6. The reference to use for a move or deletion of the folder. Default: a copy of `folder`,
    // revision included (most servers need no preparation).
    virtual Async<RemoteRef> prepare_folder_move(RemoteRef folder);
    // 7. Default: Unsupported "Prepared folder rename".
    virtual Async<RemoteRef> prepare_folder_rename(RemoteRef folder, std::string new_name);
    // 8. Default: nullopt.
    virtual Async<std::optional<FolderRelocationReceipt>> relocate_folder_references(
        RemoteRef folder, std::vector<RemoteRef> folders, std::vector<RemoteRef> messages);
    // 9. Default: Unsupported "Permanent folder deletion".
    virtual Async<void> delete_folder_permanently(RemoteRef folder);
    // 10. Default: Unsupported "Recursive trash emptying".
    virtual Async<void> empty_trash(RemoteRef trash);
    // 11. The first call passes no cursor, each later one the previous page's `next`.
    // Default: Unsupported "Mail migration inventory".
    virtual Async<MigrationPage> migration_page(RemoteRef folder, std::optional<std::string> cursor);
    // 12. Whether a complete listing of a folder may be compared with what the store knows to
    // derive which messages were removed; the POP3 and Google providers answer false. Synchronous,
    // allocates nothing; default true.
    [[nodiscard]] virtual bool migration_by_folder() const noexcept;
    // 13. The newest messages of a folder, at most `limit`, within the mail period.
    // Default: Unsupported "Recent Inbox preview".
    virtual Async<std::vector<RemoteEnvelope>> recent_envelopes(RemoteRef folder, std::uint32_t limit,
                                                                SyncWindow window);
    // 14.
    virtual Async<MailSyncBatch> sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                             SyncWindow window) = 0;
    // 15. Default: Unsupported "Bounded mail synchronization".
    virtual Async<MailSyncBatch> sync_folder_bounded(RemoteRef folder, std::optional<std::string> checkpoint,
                                                     SyncBound bound);
    // 16. The current envelope of each listed message as found in `folder`, by server id; messages
    // no longer there are left out, never an error.
    virtual Async<std::vector<RemoteEnvelope>> fetch_envelopes(RemoteRef folder,
                                                               std::vector<std::string> message_ids) = 0;
    // 17. Where each message now is, one answer per id. Default: nullopt, meaning the provider does
    // not reconcile (callers then rely on per-folder synchronisation), which differs from an empty
    // list.
    virtual Async<std::optional<std::vector<ReconciledMessage>>> reconcile_messages(
        std::vector<RemoteRef> folders, std::vector<std::string> message_ids);
    // 18.
    virtual Async<Bytes> fetch_mime(RemoteRef message) = 0;
    // 19. `part_id` as AttachmentMeta::part_id carries it.
    virtual Async<Bytes> fetch_part(RemoteRef message, std::string part_id) = 0;
    // 20.
    virtual Async<std::unique_ptr<PushStream>> subscribe_push(std::vector<RemoteRef> folders) = 0;
    // 21.
    virtual Async<void> set_flags(std::vector<RemoteRef> messages, FlagsPatch change) = 0;
    // 22.
    virtual Async<void> set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                     std::vector<std::string> remove) = 0;
    // 23. One reference per message after the move, in input order.
    virtual Async<std::vector<RemoteRef>> move_messages(std::vector<RemoteRef> messages,
                                                        RemoteRef target) = 0;
    // 24. For servers that must know where a message is moved from. Default: move_messages with the
    // same messages and target; `source` is not used.
    virtual Async<std::vector<RemoteRef>> move_messages_from(std::vector<RemoteRef> messages,
                                                             RemoteRef source, RemoteRef target);
    // 25. The copies' references, in input order.
    virtual Async<std::vector<RemoteRef>> copy_messages(std::vector<RemoteRef> messages,
                                                        RemoteRef target) = 0;
    // 26. Not permanently: to the account's Trash; permanently: gone for good.
    virtual Async<void> delete_messages(std::vector<RemoteRef> messages, bool permanently) = 0;
    // 27. Default: delete_messages(drafts, true).
    virtual Async<void> discard_drafts(std::vector<RemoteRef> drafts);
    // 28. Removes a source message after it was moved elsewhere. Default:
    // delete_messages({message}, true).
    virtual Async<void> cleanup_transferred(RemoteRef message);
    // 29. Stores a new version of a draft and removes the one it replaces.
    virtual Async<RemoteRef> save_draft(RemoteRef drafts, SharedBytes mime,
                                        std::optional<RemoteRef> replaces) = 0;
    // 30.
    virtual Async<SendReceipt> send(SharedBytes mime, SmtpEnvelope envelope, bool save_to_sent) = 0;
    // 31. Server-side full-text search.
    virtual Async<std::vector<RemoteRef>> search(SearchQuery query) = 0;
    // 32.
    virtual Async<MimeExport> export_mime(RemoteRef message) = 0;
    // 33. The export and which of `folders` hold the message. Default: export_mime, then one
    // fetch_envelopes per folder, in order; a folder of another account than the message's is
    // refused with Auth(PermissionDenied) before anything is asked about it.
    virtual Async<MimeExportWithMemberships> export_mime_with_memberships(RemoteRef message,
                                                                          std::vector<RemoteRef> folders);
    // 34.
    virtual Async<ImportOutcome> import_mime(RemoteRef folder, MimeImport message) = 0;
    // 35. Whether `send` leaves the server draft of the message it submits where save_draft put it,
    // so that the caller deletes that draft for good once the submission is confirmed (IMAP submits
    // over SMTP and files a Sent copy; the other servers consume the draft they send). Synchronous,
    // allocates nothing; default false.
    [[nodiscard]] virtual bool send_leaves_draft() const noexcept;

  protected:
    MailProvider() = default;
    MailProvider(const MailProvider&) = default;
    MailProvider& operator=(const MailProvider&) = default;
    // The provider object is owned and destroyed through its Provider handle, never through a view.
    virtual ~MailProvider() = default;
};

}  // namespace quorvane::contracts
