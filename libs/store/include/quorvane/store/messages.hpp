#pragma once
// Messages whose complete MIME the store holds: how one enters the store with its thread, its JSON
// columns, its sidecar and its full-text entry (insert_message, and import_message for a Local Folders
// folder), how it is read back (by id, by server reference, a folder page with an optional full-text
// search), how its flags and keywords change, and how its row is deleted with everything hanging on it.
//
// The full-text index is contentless: an entry can be removed only by repeating the exact texts it was
// made of, which is why every message keeps them in its sidecar.
//
// The steps taking a connection run on the caller's connection (inside its write transaction where they
// write) and never begin, commit or publish. The operations taking a Store are blocking, each with its
// own writer turn and transaction, and publish their notices after the commit.

#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/records/operations.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::messages {

using records::SearchDocument;

// A message whose full MIME the caller holds.
struct MessageImport {
    contracts::Bytes mime;
    contracts::Fingerprint fingerprint;  // SHA-256 of `mime`; also the address of its blob
    text::Instant received_at;           // with the precision the source gave
    contracts::Flags flags;
    std::vector<std::string> keywords;
};

// The full Unicode lower-case mapping, which is what a thread keeps of its first subject.
[[nodiscard]] std::string lower_case(std::string_view text);

// Writes a new message row with a thread of its own (no existing thread is looked up), its JSON
// columns, its sidecar (the precise received time and the indexed texts) and its full-text entry, and
// answers its id, taken from the store's message counter so that an id is never handed out twice.
// Without `remote_id` the row's server id is its own id in decimal. The row takes over the one blob
// reference the caller holds for `content.fingerprint`; fingerprint and blob_hash both name it.
// Failures are returned with the statements run so far left in the caller's transaction.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> insert_message(
    sqlite::Connection& connection, contracts::LocalId account, contracts::LocalId folder,
    const MessageImport& content, const contracts::RemoteEnvelope& envelope, const SearchDocument& document,
    std::optional<std::string> remote_id);

// True while local work depends on the message: a job holds it, it is a managed draft, its account has
// any replayable local operation, an unfinished job item names it by id or fingerprint, or an
// unfinished job has its account as source or target. No row is the statement layer's failure.
[[nodiscard]] std::expected<bool, StoreError> message_is_busy(sqlite::Connection& connection,
                                                              contracts::LocalId message);

// The sidecar of the message: all members absent for a NULL column; no row is the statement layer's
// failure; a text that does not read is Json.
[[nodiscard]] std::expected<records::MessageSidecar, StoreError> load_sidecar(sqlite::Connection& connection,
                                                                              contracts::LocalId message);

// Adds the entry (its rowid is the message id) and the map row; a message already indexed fails on the
// map's primary key.
[[nodiscard]] std::expected<void, StoreError> index_search_document(sqlite::Connection& connection,
                                                                    contracts::LocalId message,
                                                                    const records::SearchDocument& document);

// The index's delete command with the texts that were indexed, then the map row.
[[nodiscard]] std::expected<void, StoreError> remove_search_document(sqlite::Connection& connection,
                                                                     contracts::LocalId message,
                                                                     const records::SearchDocument& document);

// The entry made of the texts the sidecar keeps, removed as remove_search_document does; Conflict(missing)
// when the sidecar keeps none.
[[nodiscard]] std::expected<void, StoreError> remove_indexed_message(sqlite::Connection& connection,
                                                                     contracts::LocalId message,
                                                                     std::string_view missing);

// The desktop search index's view of a message.
enum class OsIndexState : std::uint8_t { None, Indexed, Stale };

// A message whose body the store holds, as message_from_row reads it.
struct StoredMessage {
    contracts::LocalId id;
    contracts::LocalId account_id;
    contracts::Fingerprint blob_hash;
    contracts::LocalId folder_id;  // the folder it is shown in (display_folder_id when selected)
    std::string remote_id;         // a message only stored here carries its own id in decimal
    std::optional<std::string> remote_rev;
    std::optional<std::string> message_id;
    contracts::LocalId thread_id;
    std::uint64_t size = 0;
    text::Instant received_at;
    std::optional<text::Instant> sent_at;
    std::vector<contracts::Address> from;
    std::vector<contracts::Address> to;
    std::vector<contracts::Address> cc;
    std::vector<contracts::Address> bcc;
    std::vector<contracts::Address> reply_to;
    std::string subject;
    std::string snippet;
    contracts::Flags flags;
    std::set<std::string> keywords;
    contracts::Importance importance = contracts::Importance::Normal;
    bool has_attachments = false;
    std::vector<contracts::AttachmentMeta> attachments;
    bool body_cached = false;
    std::optional<OsIndexState> os_index_state;
    std::optional<text::Instant> os_index_at;
    friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// Reads the current row by column name; a row without a 32-byte blob hash (a server message whose body
// was never fetched) or with NULL in a JSON, subject or snippet column does not convert.
[[nodiscard]] std::expected<StoredMessage, sqlite::Error> message_from_row(const sqlite::Statement& row);

// "SELECT * FROM messages WHERE id=?1" on the caller's connection, in its stored folder; NotFound
// without a row.
[[nodiscard]] std::expected<StoredMessage, StoreError> stored_message(sqlite::Connection& connection,
                                                                      contracts::LocalId message);

enum class ImportKind : std::uint8_t {
    Imported,  // a new row was stored
    Existing,  // the same bytes were already in the folder; nothing was written
};

// The message's reference in either case: the folder's account, the server id, no revision.
struct ImportOutcome {
    ImportKind kind = ImportKind::Imported;
    contracts::RemoteRef message;
    friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

struct MessagePage {
    std::vector<StoredMessage> messages;
    std::uint32_t total = 0;  // the messages matching the filters, whatever the page
    friend bool operator==(const MessagePage&, const MessagePage&) = default;
};

inline constexpr std::string_view fingerprint_mismatch = "MIME fingerprint mismatch";
inline constexpr std::string_view virtual_folder_import = "Cannot import into a virtual folder";
inline constexpr std::string_view foreign_folder_import = "Messages can only be imported into Local Folders";
inline constexpr std::string_view page_size_out_of_range = "Page size must be between 1 and 500";
inline constexpr std::uint32_t max_page_size = 500;

// Stores a complete message in a folder of the Local Folders account, once per folder: the same bytes
// already there answer Existing with that row's server id and give back the blob reference this call
// took. A row whose server id is in `copies_of_others` is passed over, being the copy of another message
// with the same bytes: when only such rows hold them, the message is stored as a row of its own.
// Invalid "MIME fingerprint mismatch" (before anything is read), the folder lookup's NotFound, Invalid
// "Cannot import into a virtual folder", Invalid "Messages can only be imported into Local Folders". A
// failure leaves the database and the blob's reference count as they were.
[[nodiscard]] std::expected<ImportOutcome, StoreError> import_message(
    const Store& store, contracts::LocalId folder, const MessageImport& content,
    const contracts::RemoteEnvelope& envelope, const SearchDocument& document,
    const std::vector<std::string>& copies_of_others = {});

// By account and server id, in its stored folder; also while it awaits deletion or its account is
// being removed. NotFound without a row.
[[nodiscard]] std::expected<StoredMessage, StoreError> resolve_message(const Store& store,
                                                                       const contracts::RemoteRef& reference);
// By id, in the folder it is shown in; NotFound without a row or while its account is being removed.
[[nodiscard]] std::expected<StoredMessage, StoreError> message(const Store& store,
                                                               contracts::LocalId message);

// One page of a folder (or of every folder), newest first, with the number of all matches. `search`
// is the user's text: each white-space separated word must occur in the indexed texts, and no word is
// ever read as full-text query syntax. Invalid "Page size must be between 1 and 500".
[[nodiscard]] std::expected<MessagePage, StoreError> messages(const Store& store,
                                                              std::optional<contracts::LocalId> folder,
                                                              std::optional<std::string> search,
                                                              std::uint32_t offset, std::uint32_t limit);

// One message of a folder's inventory: its id and server id.
struct InventoryEntry {
    contracts::LocalId id;
    std::string remote_id;
    friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// The messages whose own folder is `folder` (not pending purge) with an id above `after`, ascending by
// id, at most `limit` (1 to 500, else Invalid "Page size must be between 1 and 500"). Ids are never
// handed out twice and only grow, so a listing that goes on after the last id it saw neither repeats
// nor skips a message that stays in the folder, whatever is added or removed meanwhile. Read-only.
[[nodiscard]] std::expected<std::vector<InventoryEntry>, StoreError> folder_inventory(
    const Store& store, contracts::LocalId folder, std::optional<contracts::LocalId> after,
    std::uint32_t limit);

// Whether a message is in the folder with the id `folder` (an SQL expression): the folder is its own
// and it is not a member of its account's virtual Outbox, or it is a member of the folder.
[[nodiscard]] std::string folder_condition(std::string_view folder);

inline constexpr std::string_view select_messages = "Select between 1 and 256 messages";
inline constexpr std::size_t max_flag_messages = 256;
inline constexpr std::string_view use_draft_operations = "Use the draft send or discard operation";
inline constexpr std::string_view no_server_mapping = "Message has no server mapping";
inline constexpr std::string_view in_transfer =
    "Message is being transferred; cancel its job or wait for completion";
inline constexpr std::string_view verified_move_required = "Source deletion requires an active verified move";
inline constexpr std::string_view protected_from_eviction = "Message is protected from cache eviction";

// Applies `patch` to the messages (1 to 256 ids, counted before repeats are merged) in ascending id
// order, keeping the unread counts of every folder a message is shown in. With `queue_replay`, one
// SetFlags operation per server account carries the whole patch and the account's changed messages
// (managed drafts by id, version 2) for replay. Messages whose flags do not change are neither written,
// queued nor reported. Answers the accounts whose messages changed, ascending, and publishes one
// Messages/Changed notice for each. All or nothing: any failure rolls every message back.
[[nodiscard]] std::expected<std::vector<contracts::LocalId>, StoreError> set_message_flags(
    const Store& store, std::span<const contracts::LocalId> ids, const records::FlagsPatch& patch,
    bool queue_replay);

// Adds, then removes, keywords (one both added and removed ends removed) and stores the set in byte
// order. Nothing is queued for a server.
[[nodiscard]] std::expected<void, StoreError> set_message_keywords(const Store& store,
                                                                   contracts::LocalId message,
                                                                   std::vector<std::string> add,
                                                                   std::vector<std::string> remove);

// A move whose copy the destination has verified: the job and the item's sequence number.
struct VerifiedMove {
    contracts::LocalId job;
    std::uint32_t seq = 0;
};

// Deletes the message row with its full-text entry, its thread when that was its last message, and
// its blob reference, and recounts its account's folders. The entry is removed with the texts the
// sidecar kept; `document` (what the caller indexed) serves a row written before sidecars kept them.
// `action` Removed or Evicted is the notice's; an eviction refuses a protected or busy message. With a
// verified move the job item must still be the message's active verified move; without one, a message
// held by a job or awaiting permanent deletion is refused.
[[nodiscard]] std::expected<void, StoreError> delete_moved_source(const Store& store,
                                                                  contracts::LocalId message,
                                                                  const SearchDocument& document,
                                                                  ChangeAction action,
                                                                  std::optional<VerifiedMove> move);

// delete_moved_source for the source message that the job's transfer journal names for the item, as a
// removal. The journal's read failures pass through; NotFound when it has no item with that sequence
// number.
[[nodiscard]] std::expected<void, StoreError> delete_verified_transfer_source(const Store& store,
                                                                              contracts::LocalId job,
                                                                              std::uint32_t seq,
                                                                              const SearchDocument& document);

// Inside the caller's transaction: NotFound without a row; Conflict(in_transfer) while a job holds the
// message or it awaits permanent deletion.
[[nodiscard]] std::expected<void, StoreError> ensure_not_in_transfer(sqlite::Connection& connection,
                                                                     contracts::LocalId message);

// The two statements of the listing: the count of matches and the page. ?1 the folder id or NULL, ?2
// the search expression or NULL; the page also takes ?3 the limit and ?4 the offset. A listing of one
// folder runs the folder_ pair, which finds the same rows in the same order without reading every
// message of a large folder.
struct ListingStatements {
    std::string count;
    std::string page;
    std::string folder_count;
    std::string folder_page;
};
[[nodiscard]] const ListingStatements& listing_statements();

// The full-text query of a search text: the words as quoted phrases joined by " AND "; none for a text
// without words.
[[nodiscard]] std::optional<std::string> search_expression(std::string_view text);

}  // namespace quorvane::store::messages
