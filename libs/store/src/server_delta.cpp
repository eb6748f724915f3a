/*
 * Applies batches of server-side mail changes to the local store, so that messages, threads,
 * folder membership, flags, sync tokens and notifications move together in one write transaction.
 * A batch is checked in full before any of its mail is touched; then the envelopes and flag
 * updates of all folders go in, then the removals and new tokens, and last the results of searches
 * for lost draft copies. That order matters: a message moved between two folders of a batch must
 * gain its new folder before it loses the old one. A DeltaOutcome travels through the steps and
 * collects the ids from which the change notices are built after the last write. Any error on the
 * way fails the whole batch, and the tokens stay where they were, so the same delta can be fetched
 * again. A preview of the Inbox takes the same path without storing a token.
 */
#include <quorvane/store/server_delta.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/messages.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/remote_folders.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/row_values.hpp>
#include <quorvane/store/statements.hpp>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvane::store::remote {

namespace {

// Overwrites a floor already stored, so a folder that synchronises from scratch again gets a new
// starting time and its old mail is not announced a second time.
constexpr std::string_view set_floor_sql =
    "INSERT INTO mail_notification_floors(folder_id,started_at) VALUES(?1,?2) ON CONFLICT(folder_id) DO "
    "UPDATE "
    "SET started_at=excluded.started_at";
// Fills in a missing row only. The floor of 0 lets through mail of any date since 1970, which
// suits a folder that already has a token; a floor set at its first synchronisation stays as it
// is.
constexpr std::string_view keep_floor_sql =
    "INSERT OR IGNORE INTO mail_notification_floors(folder_id,started_at) VALUES(?1,0)";
// Holds the folders a message is in besides its own: the home folder is messages.folder_id and is
// not repeated here by the code below. OR IGNORE lets an envelope that lists a known pair again
// pass without an error.
constexpr std::string_view add_membership_sql =
    "INSERT OR IGNORE INTO message_folders(message_id,folder_id) VALUES(?1,?2)";
// A draft written here keeps the revision its upload recorded (the provider's record of the bytes
// stored) when the server lists no revision of its own.
constexpr std::string_view set_remote_rev_sql =
    "UPDATE messages SET remote_rev=?2 WHERE id=?1 AND (?2 IS NOT NULL OR "
    "json_extract(sidecar_json,'$.draft') "
    "IS NULL)";
// The server thread id may be null, for a message that came without one.
constexpr std::string_view new_thread_sql =
    "INSERT INTO threads(account_id,remote_thread_id,subject_norm,newest_at) VALUES(?1,?2,?3,?4)";
// Messages may arrive in any order, so the time only moves forward: with newest_at 500, a message
// received at 300 leaves 500 and one received at 700 makes it 700.
constexpr std::string_view newest_in_thread_sql =
    "UPDATE threads SET newest_at=max(newest_at,?2) WHERE id=?1";
// The values are bound by position, so this column list and the argument list in
// insert_server_message must change together; the id comes last. No flag columns are set here:
// apply_server_flags fills them right after the insert.
constexpr std::string_view insert_server_message_sql =
    "INSERT INTO "
    "messages(account_id,folder_id,remote_id,remote_rev,message_id,thread_id,size,received_at,sent_at,"
    "from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,importance,has_attachments,attachments_"
    "json,"
    "sidecar_json,id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21)";
// A cached body makes the system index entry stale, since the flags it was built with may no
// longer hold; without a cached body the state is left alone. For a message with a submission
// record the WHERE clause skips the whole update, the index state included.
constexpr std::string_view server_flags_sql =
    "UPDATE messages SET "
    "seen=?2,flagged=?3,answered=?4,forwarded=?5,draft=?6,deleted=?7,junk=?8,keywords_json=?9,"
    "os_index_state=CASE WHEN body_cached=1 THEN 'stale' ELSE os_index_state END WHERE id=?1 AND "
    "json_extract(sidecar_json,'$.submission') IS NULL";
// Looks at both places where membership is kept, the home folder and message_folders. EXISTS gives
// a row in any case, so an unknown message answers false instead of raising an error.
constexpr std::string_view message_in_folder_sql =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND (folder_id=?2 OR id IN(SELECT message_id FROM "
    "message_folders WHERE folder_id=?2)))";
// Unlike the EXISTS queries, this one returns no row for an unknown id, so it is asked only about
// a message that was just found.
constexpr std::string_view submission_recorded_sql =
    "SELECT json_extract(sidecar_json,'$.submission') IS NOT NULL FROM messages WHERE id=?1";
constexpr std::string_view own_folder_sql = "SELECT folder_id FROM messages WHERE id=?1";
constexpr std::string_view drop_membership_sql =
    "DELETE FROM message_folders WHERE message_id=?1 AND folder_id=?2";
// Virtual folders cannot become a message's home. The ORDER BY makes the choice repeatable: with
// memberships in 4 (virtual), 9 and 7, the answer is 7.
constexpr std::string_view other_real_folder_sql =
    "SELECT mf.folder_id FROM message_folders mf JOIN folders f ON f.id=mf.folder_id WHERE mf.message_id=?1 "
    "AND "
    "f.is_virtual=0 ORDER BY mf.folder_id LIMIT 1";
constexpr std::string_view rehome_sql = "UPDATE messages SET folder_id=?2 WHERE id=?1";
constexpr std::string_view delete_server_message_sql = "DELETE FROM messages WHERE id=?1";
// True for a draft managed here, not for a message that merely carries the server's draft flag;
// that flag lives in the draft column.
constexpr std::string_view managed_draft_sql =
    "SELECT json_extract(sidecar_json,'$.draft') IS NOT NULL FROM messages WHERE id=?1";
// The reference goes; the copy it named is kept as the draft's earlier copy (json_patch leaves a
// revision of null out) for its next save or send to replace.
constexpr std::string_view drop_server_reference_sql =
    "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.earlier',"
    "json_patch(json_object('remote_id',remote_id),json_object('remote_rev',remote_rev))),"
    "remote_id=NULL,remote_rev=NULL WHERE id=?1";
// The server messages that are the copies drafts' last uploads left behind, replaced at each draft's
// next save.
constexpr std::string_view earlier_copies_of_drafts_sql =
    "SELECT json_extract(sidecar_json,'$.draft.earlier.remote_id') FROM messages WHERE account_id=?1 AND "
    "remote_id IS NULL AND json_extract(sidecar_json,'$.draft.earlier.remote_id') IS NOT NULL";
// Finds a draft that still has its server reference, so it must be asked before the batch drops
// it. Size and fingerprint are required because a copy can be recognised only by comparing them.
constexpr std::string_view lost_draft_sql =
    "SELECT id,size,fingerprint FROM messages WHERE account_id=?1 AND remote_id=?2 AND "
    "json_type(sidecar_json,'$.draft') IS NOT NULL AND size IS NOT NULL AND fingerprint IS NOT NULL";
// Holds only while the draft has no server id and its earlier copy is still the id that was
// searched for. A draft that kept its reference, or was uploaded again in the meantime, answers
// false and is left alone.
constexpr std::string_view dropped_draft_sql =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND account_id=?2 AND remote_id IS NULL AND "
    "json_extract(sidecar_json,'$.draft.earlier.remote_id')=?3)";
// json_type tells whether the key is there at all: it gives the text 'null' for a JSON null, where
// json_extract would give SQL NULL. A row with either record is therefore no plain message,
// whatever the record holds.
constexpr std::string_view plain_message_sql =
    "SELECT id FROM messages WHERE account_id=?1 AND remote_id=?2 AND json_type(sidecar_json,'$.draft') IS "
    "NULL AND json_type(sidecar_json,'$.submission') IS NULL";
constexpr std::string_view earlier_copy_found_sql =
    "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.draft.earlier.remote_id',?2) WHERE id=?1";
// Removes the whole earlier record, its revision included, so the draft's next save finds nothing
// to replace.
constexpr std::string_view earlier_copy_gone_sql =
    "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.draft.earlier') WHERE id=?1";
// Has to run after the message row is deleted; before that, the row itself would keep the thread
// alive.
constexpr std::string_view drop_empty_thread_sql =
    "DELETE FROM threads WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM messages WHERE thread_id=?1)";
// The first EXISTS tests the folder, the second the message. The second reads the stored flags, so
// the server's flags must be written before this is asked, or a message already read elsewhere
// would count as unread.
constexpr std::string_view notification_due_sql =
    "SELECT EXISTS(SELECT 1 FROM folders f JOIN mail_notification_floors floor ON floor.folder_id=f.id\n"
    "        WHERE f.id=?1 AND f.role='inbox' AND f.sync_token IS NOT NULL AND ?3>=floor.started_at)\n"
    "        AND EXISTS(SELECT 1 FROM messages WHERE id=?2 AND seen=0 AND deleted=0 AND junk=0 AND draft=0)";
// OR IGNORE keeps a notification already stored when the new row would conflict with it.
constexpr std::string_view record_notification_sql =
    "INSERT OR IGNORE INTO mail_notifications(id,message_id,created_at) VALUES(?1,?2,?3)";
constexpr std::string_view advance_token_sql =
    "UPDATE folders SET sync_token=?2,last_sync_at=unixepoch() WHERE id=?1";
constexpr std::string_view clear_staged_sql = "DELETE FROM settings WHERE key=?1";
// The presence of the key is what counts; apply_in_transaction asks whether the setting exists and
// does not read its value.
constexpr std::string_view mark_staged_sql =
    "INSERT OR REPLACE INTO settings(key,value_json) VALUES(?1,'true')";

// Built on the first call and kept for the life of the process. The condition for "ready" comes
// from the outbound module, so both sides judge pending work by the same text.
const std::string& ready_outbound_sql() {
    static const std::string sql = fmt::format(
        "SELECT EXISTS(SELECT 1 FROM local_ops WHERE account_id=?1 AND {})", outbound::outbound_ready_sql);
    return sql;
}

// Wall-clock time, since it is compared with the received times of messages; a steady clock has no
// fixed relation to those.
std::int64_t now_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs a statement for its effect and turns a database error into a StoreError. What execute
// returns on success is dropped, so a caller learns only whether it failed.
template <class... Params>
std::expected<void, StoreError> run(sqlite::Connection& connection, std::string_view sql,
                                    const Params&... params) {
    auto done = statements::execute(connection, sql, params...);
    if (!done) return std::unexpected(StoreError(std::move(done.error())));
    return {};
}

// For queries that give one row with one yes-or-no column. Both a database error and a false
// answer have to be looked at by the caller: the outer value tells of failure, the inner one is
// the answer.
template <class... Params>
std::expected<bool, StoreError> ask(sqlite::Connection& connection, std::string_view sql,
                                    const Params&... params) {
    auto row = statements::query_row<bool>(connection, sql, params...);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::get<0>(*row);
}

// The numbers sort in the order of importance: Low is -1, Normal 0 and High 1. A value outside the
// named ones falls out of the switch and is stored as 0, like Normal.
std::int64_t stored_importance(contracts::Importance importance) {
    switch (importance) {
        case contracts::Importance::Low:
            return -1;
        case contracts::Importance::High:
            return 1;
        case contracts::Importance::Normal:
            break;
    }
    return 0;
}

// A new message row for a server header, with its thread and its full-text entry; no body.
std::expected<contracts::LocalId, StoreError> insert_server_message(
    sqlite::Connection& connection, contracts::LocalId account, contracts::LocalId folder,
    const contracts::RemoteEnvelope& envelope) {
    const std::int64_t received = envelope.received_at.unix_seconds();
    // Stays empty in two cases, no server thread id or one not stored yet; both lead to a new
    // thread below. The new row records the id when there is one, so of two messages with thread
    // id "T1" the first makes the thread and the second finds it.
    std::optional<std::int64_t> thread;
    if (envelope.thread_id) {
        auto found = thread_by_remote_id(connection, account, *envelope.thread_id);
        if (!found) return std::unexpected(std::move(found.error()));
        thread = *found;
    }
    if (!thread) {
        // Without a server thread id a message starts a thread of its own: subjects alone join nothing.
        if (auto made = run(connection, new_thread_sql, account, envelope.thread_id,
                            messages::lower_case(envelope.subject), received);
            !made) {
            return std::unexpected(std::move(made.error()));
        }
        // Must be read straight after the insert into threads: any other insert on this connection
        // in between would replace the value.
        thread = connection.last_insert_rowid();
    }
    // No body is known yet, so the second argument is empty. The same document goes into the
    // sidecar and into the full-text index, which keeps the record of what was indexed equal to
    // the entry itself.
    const auto document = records::SearchDocument::from_envelope(envelope, {});
    const records::MessageSidecar sidecar{.received_at = envelope.received_at, .index = document};
    // Message ids come from the store's counter and are never handed out twice.
    auto id = ids::next_local_id(connection, ids::LocalIdSequence::Draft);
    if (!id) return std::unexpected(std::move(id.error()));
    // A header without a sent time is stored as NULL, not as 0, which would read as 1970.
    const std::optional<std::int64_t> sent =
        envelope.sent_at ? std::optional(envelope.sent_at->unix_seconds()) : std::nullopt;
    // The cast of the size cannot overflow here, since check_entries has refused envelopes larger
    // than a signed 64-bit number can hold.
    if (auto inserted =
            run(connection, insert_server_message_sql, account, folder, envelope.remote.remote_id,
                envelope.remote.remote_rev, envelope.message_id, *thread,
                static_cast<std::int64_t>(envelope.size), received, sent, records::to_json(envelope.from),
                records::to_json(envelope.to), records::to_json(envelope.cc), records::to_json(envelope.bcc),
                records::to_json(envelope.reply_to), envelope.subject, envelope.snippet,
                stored_importance(envelope.importance), envelope.has_attachments,
                records::to_json(envelope.attachments), records::to_json(sidecar), *id);
        !inserted) {
        return std::unexpected(std::move(inserted.error()));
    }
    if (auto indexed = messages::index_search_document(connection, *id, document); !indexed) {
        return std::unexpected(std::move(indexed.error()));
    }
    // For a thread made above this changes nothing, as it already starts with this time; it
    // matters when the message joined an existing thread.
    if (auto newest = run(connection, newest_in_thread_sql, *thread, received); !newest) {
        return std::unexpected(std::move(newest.error()));
    }
    return *id;
}

// Flags and keywords as the server reports them; a message with a submission record keeps its own.
std::expected<void, StoreError> apply_server_flags(sqlite::Connection& connection, contracts::LocalId message,
                                                   const contracts::Flags& flags,
                                                   const std::vector<std::string>& keywords) {
    // A message with a submission record matches no row in the update, and that is a success, not
    // an error.
    return run(connection, server_flags_sql, message, flags.seen, flags.flagged, flags.answered,
               flags.forwarded, flags.draft, flags.deleted, flags.junk, records::to_json(keywords));
}

std::expected<bool, StoreError> message_in_folder(sqlite::Connection& connection, contracts::LocalId message,
                                                  contracts::LocalId folder) {
    return ask(connection, message_in_folder_sql, message, folder);
}

// A message row that no longer stands for anything on the server: its full-text entry, the row, one blob
// reference and a thread it leaves empty.
std::expected<void, StoreError> delete_server_message(sqlite::Connection& connection,
                                                      contracts::LocalId message) {
    if (auto removed =
            messages::remove_indexed_message(connection, message, search_terms_need_reconciliation);
        !removed) {
        return std::unexpected(std::move(removed.error()));
    }
    // The blob hash and the thread id are read while the row is still there; after the delete
    // nothing would tell which blob to release or which thread to look at.
    auto owned = message_blob_and_thread(connection, message);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (auto deleted = run(connection, delete_server_message_sql, message); !deleted) {
        return std::unexpected(std::move(deleted.error()));
    }
    // A message whose body was never stored has no hash and so holds no reference to give back.
    if (owned->blob_hash) {
        if (auto released = blobs::release_blob_ref(connection, *owned->blob_hash); !released) {
            return std::unexpected(std::move(released.error()));
        }
    }
    // Last on purpose: the check for remaining messages must no longer see the deleted row.
    return run(connection, drop_empty_thread_sql, owned->thread_id);
}

// The message left `folder` on the server. True when that was its last real folder and the message is
// gone, with its full-text entry, one blob reference and a thread it leaves empty.
std::expected<bool, StoreError> remove_server_membership(sqlite::Connection& connection,
                                                         contracts::LocalId folder,
                                                         contracts::LocalId message) {
    // A message with a submission record keeps its folders whatever the server lists. The false
    // returned here means "not deleted", so the caller still reports the message as changed.
    auto sent = ask(connection, submission_recorded_sql, message);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent) return false;
    auto own = statements::query_row<std::int64_t>(connection, own_folder_sql, message);
    if (!own) return std::unexpected(StoreError(std::move(own.error())));
    // The message lives elsewhere and was only listed in this folder, so dropping the membership
    // row is enough.
    if (std::get<0>(*own) != folder.value()) {
        if (auto dropped = run(connection, drop_membership_sql, message, folder); !dropped) {
            return std::unexpected(std::move(dropped.error()));
        }
        return false;
    }
    auto other = statements::absent_when_no_row(
        statements::query_row<std::int64_t>(connection, other_real_folder_sql, message));
    if (!other) return std::unexpected(std::move(other.error()));
    if (*other) {
        // The message moves to its next folder, whose membership row then goes, because the home
        // folder is not kept in both places. Example: a message at home in folder 3 and also
        // listed in 7 leaves 3; folder_id becomes 7 and the row for 7 is deleted.
        const std::int64_t next_home = std::get<0>(**other);
        if (auto moved = run(connection, rehome_sql, message, next_home); !moved)
            return std::unexpected(moved.error());
        if (auto dropped = run(connection, drop_membership_sql, message, next_home); !dropped) {
            return std::unexpected(std::move(dropped.error()));
        }
        return false;
    }
    // A draft written here whose server copy is gone (Drafts deleted, rebuilt or made anew elsewhere) is
    // the user's work: it stays, without the server reference, and its next save uploads it afresh.
    // Holding the batch for it instead would hold every later pass, since the copy never comes back.
    auto managed = ask(connection, managed_draft_sql, message);
    if (!managed) return std::unexpected(std::move(managed.error()));
    if (*managed) {
        // SQL evaluates the right-hand sides of an UPDATE against the old row, so the earlier
        // record receives the old remote id and revision although the same statement sets both
        // columns to NULL.
        if (auto dropped = run(connection, drop_server_reference_sql, message); !dropped)
            return std::unexpected(std::move(dropped.error()));
        return false;
    }
    // Asked only once the row would really be deleted; a changed membership or home does not
    // disturb local work. The conflict fails the whole batch, token included, so the server's
    // removal is met again in a later pass instead of being lost.
    auto busy = messages::message_is_busy(connection, message);
    if (!busy) return std::unexpected(std::move(busy.error()));
    if (*busy) return std::unexpected(StoreError::conflict(deletion_waits_for_local_work));
    if (auto deleted = delete_server_message(connection, message); !deleted)
        return std::unexpected(std::move(deleted.error()));
    return true;
}

// A new unread message of an Inbox synchronised before, received at or after the folder's floor.
std::expected<void, StoreError> record_mail_notification(sqlite::Connection& connection,
                                                         contracts::LocalId folder,
                                                         contracts::LocalId message, std::int64_t received) {
    auto due = ask(connection, notification_due_sql, folder, message, received);
    if (!due) return std::unexpected(std::move(due.error()));
    if (!*due) return {};
    // The id is drawn only when a notification is due, so messages that raise none use up no
    // numbers.
    auto id = ids::next_local_id(connection, ids::LocalIdSequence::MailNotification);
    if (!id) return std::unexpected(std::move(id.error()));
    return run(connection, record_notification_sql, *id, message, now_unix_seconds());
}

// Every entry is checked before anything is written; returns the folders' stored remote ids.
std::expected<std::vector<std::string>, StoreError> check_entries(
    sqlite::Connection& connection, contracts::LocalId account,
    const std::vector<FolderDeltaEntry>& entries) {
    std::vector<std::string> folder_remote_ids;
    folder_remote_ids.reserve(entries.size());
    // A folder may appear once per batch. Two entries for it would both pass the token compare,
    // since nothing is written yet, and the later one's token would overwrite the earlier one's.
    std::set<std::int64_t> seen_folders;
    for (const auto& entry : entries) {
        if (!seen_folders.insert(entry.folder_id.value()).second) {
            return std::unexpected(StoreError::invalid(duplicate_folder_in_batch));
        }
        auto folder = folder_sync_state(connection, entry.folder_id);
        if (!folder) return std::unexpected(std::move(folder.error()));
        if (folder->account_id != account.value())
            return std::unexpected(StoreError::invalid(folder_crosses_account));
        // The compare of the compare-and-set: the checkpoint must be the one the delta was fetched from.
        if (folder->sync_token != entry.base_token)
            return std::unexpected(StoreError::conflict(folder_token_changed));
        // One set serves envelopes, flag updates and removals, so within a folder an id may appear
        // in only one of them: "A" both as an envelope and as removed is refused, since the result
        // would depend on the order of work. The set is made anew for each entry, so the same id
        // may leave one folder and enter another. The views point into the entry's own strings,
        // which outlive the set.
        std::unordered_set<std::string_view> remote_ids;
        for (const auto& envelope : entry.delta.envelopes) {
            if (auto checked = check_remote_ref(account, envelope.remote); !checked)
                return std::unexpected(checked.error());
            if (!remote_ids.insert(envelope.remote.remote_id).second) {
                return std::unexpected(StoreError::invalid(duplicate_message_in_delta));
            }
        }
        for (const auto& update : entry.delta.flag_updates) {
            if (auto checked = check_remote_ref(account, update.remote); !checked)
                return std::unexpected(checked.error());
            if (!remote_ids.insert(update.remote.remote_id).second) {
                return std::unexpected(StoreError::invalid(duplicate_message_in_delta));
            }
        }
        // A removal is a bare id without an account, so its form is checked here instead of by
        // check_remote_ref.
        for (const auto& removed : entry.delta.removed) {
            if (!valid_remote_id(removed) || !remote_ids.insert(removed).second) {
                return std::unexpected(StoreError::invalid(invalid_server_removal));
            }
        }
        for (const auto& envelope : entry.delta.envelopes) {
            if (auto checked = check_remote_ref(account, envelope.folder); !checked)
                return std::unexpected(checked.error());
            // The envelope must name the folder this entry is for, by the remote id the store
            // holds. The size limit comes from the column, which takes a signed 64-bit number.
            if (envelope.folder.remote_id != folder->remote_id ||
                envelope.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(StoreError::invalid(envelope_mismatch));
            }
        }
        // The last use of the folder's state in this round, so its string can be moved out.
        folder_remote_ids.push_back(std::move(folder->remote_id));
    }
    return folder_remote_ids;
}

// What a batch did so far, filled by the steps in turn and turned into change notices at the end.
struct DeltaOutcome {
    // A set, so a message touched by several folders of the batch is reported once. Ids that are
    // deleted later in the batch are taken out again, so no message is announced as both changed
    // and removed.
    std::set<std::int64_t> changed;
    std::vector<contracts::LocalId> deleted;
    // Set when the account's counts were computed anew, which leads to a notice for the batch's
    // folders.
    bool recounted = false;
};

// The server ids of the copies that drafts' last uploads left, read once for a whole batch: the
// batch's removals, which may keep more of them, come after its envelopes.
std::expected<std::set<std::string, std::less<>>, StoreError> earlier_copies_of_drafts(
    sqlite::Connection& connection, contracts::LocalId account) {
    auto statement = statements::prepare(connection, earlier_copies_of_drafts_sql, account);
    if (!statement) return std::unexpected(StoreError(std::move(statement.error())));
    std::set<std::string, std::less<>> copies;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(StoreError(std::move(row.error())));
        // A step without a row is the end of the result, not a failure.
        if (!*row) break;
        auto id = statement->text(0);
        if (!id) return std::unexpected(StoreError(std::move(id.error())));
        copies.insert(std::move(*id));
    }
    return copies;
}

// Brings in what the server lists for one folder: known messages are updated and gain the folder,
// unknown ones are inserted, and flag updates then touch only messages already stored there.
std::expected<void, StoreError> apply_envelopes_and_flags(
    sqlite::Connection& connection, contracts::LocalId account, const FolderDeltaEntry& entry,
    bool advance_tokens, const std::set<std::string, std::less<>>& earlier_copies, DeltaOutcome& outcome) {
    const auto folder = entry.folder_id;
    for (const auto& envelope : entry.delta.envelopes) {
        auto found = message_by_remote_id(connection, account, envelope.remote.remote_id);
        if (!found) return std::unexpected(std::move(found.error()));
        // Only a starting value, as the type needs one; both branches that go on replace it with
        // the message's id before it is used.
        contracts::LocalId message = folder;
        bool is_new = false;
        if (*found) {
            if ((*found)->pending_submission) continue;  // a message sent from here keeps its state
            auto id = positive_local_id((*found)->id);
            if (!id) return std::unexpected(std::move(id.error()));
            message = *id;
            // The home folder needs no membership row, so only a listing in another folder adds
            // one. The home itself stays; it moves only when the message is removed from it.
            if ((*found)->folder_id != folder.value()) {
                if (auto added = run(connection, add_membership_sql, message, folder); !added) {
                    return std::unexpected(std::move(added.error()));
                }
            }
        } else {
            // The copy a draft's last upload left is that draft's, not a message of its own.
            if (earlier_copies.contains(envelope.remote.remote_id)) continue;
            auto inserted = insert_server_message(connection, account, folder, envelope);
            if (!inserted) return std::unexpected(std::move(inserted.error()));
            message = *inserted;
            // Mail brought in without advancing tokens, such as an Inbox preview, does not count
            // as new and raises no notification.
            is_new = advance_tokens;
        }
        if (auto revised = run(connection, set_remote_rev_sql, message, envelope.remote.remote_rev);
            !revised) {
            return std::unexpected(std::move(revised.error()));
        }
        // Needed for inserted rows too, since the insert leaves the flags out, and it must come
        // before the notification check, which reads them.
        if (auto flagged = apply_server_flags(connection, message, envelope.flags, envelope.keywords);
            !flagged) {
            return flagged;
        }
        // A folder without a base token is at its first synchronisation, where everything looks
        // new although it is old mail.
        if (is_new && entry.base_token) {
            if (auto noted = record_mail_notification(connection, folder, message,
                                                      envelope.received_at.unix_seconds());
                !noted) {
                return noted;
            }
        }
        outcome.changed.insert(message.value());
    }
    for (const auto& update : entry.delta.flag_updates) {
        auto found = message_id_by_remote(connection, account, update.remote.remote_id);
        if (!found) return std::unexpected(std::move(found.error()));
        // A flag update carries no header to build a message from, so one for an unknown message
        // is passed over.
        if (!*found) continue;
        auto id = positive_local_id(**found);
        if (!id) return std::unexpected(std::move(id.error()));
        auto listed = message_in_folder(connection, *id, folder);
        if (!listed) return std::unexpected(std::move(listed.error()));
        // The message is stored, but not in this folder, so an update listed for this folder does
        // not apply to it.
        if (!*listed) continue;
        if (auto revised = run(connection, set_remote_rev_sql, *id, update.remote.remote_rev); !revised) {
            return std::unexpected(std::move(revised.error()));
        }
        if (auto flagged = apply_server_flags(connection, *id, update.flags, update.keywords); !flagged)
            return flagged;
        outcome.changed.insert(id->value());
    }
    return {};
}

// Takes the messages the server no longer lists out of one folder. Ids that are unknown here, or
// not in this folder, are passed over, so a removal that was already applied does no harm when it
// comes again.
std::expected<void, StoreError> apply_removals(sqlite::Connection& connection, contracts::LocalId account,
                                               const FolderDeltaEntry& entry, DeltaOutcome& outcome) {
    for (const auto& removed : entry.delta.removed) {
        auto found = message_id_by_remote(connection, account, removed);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) continue;
        auto id = positive_local_id(**found);
        if (!id) return std::unexpected(std::move(id.error()));
        auto listed = message_in_folder(connection, *id, entry.folder_id);
        if (!listed) return std::unexpected(std::move(listed.error()));
        if (!*listed) continue;
        auto deleted = remove_server_membership(connection, entry.folder_id, *id);
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        // An envelope or flag update earlier in the batch may have put the message into the
        // changed set, so a deleted one has to be taken out there. One that survives, with another
        // folder or as a draft without its server reference, is reported as changed.
        if (*deleted) {
            outcome.deleted.push_back(*id);
            outcome.changed.erase(id->value());
        } else {
            outcome.changed.insert(id->value());
        }
    }
    return {};
}

// What the run found of the copies of drafts whose reference this batch dropped. A copy found is the
// draft's earlier copy from now on, and a message row made for it (in this run) goes: it is the draft's
// upload, not a message of its own. A copy found nowhere is gone, and nothing is left to replace.
std::expected<void, StoreError> settle_draft_copies(sqlite::Connection& connection,
                                                    contracts::LocalId account,
                                                    const std::vector<DraftCopySearch>& searched,
                                                    DeltaOutcome& outcome) {
    for (const auto& search : searched) {
        // The search ran before this transaction, so its result is used only if this batch, or an
        // earlier one, really dropped the reference it was made for.
        auto dropped = ask(connection, dropped_draft_sql, search.draft, account, search.lost);
        if (!dropped) return std::unexpected(std::move(dropped.error()));
        if (!*dropped) continue;
        if (!search.found) {
            if (auto gone = run(connection, earlier_copy_gone_sql, search.draft); !gone) return gone;
            outcome.changed.insert(search.draft.value());
            continue;
        }
        // No row is a normal answer here: the copy that was found need not have a message of its
        // own.
        auto shown = statements::absent_when_no_row(
            statements::query_row<std::int64_t>(connection, plain_message_sql, account, *search.found));
        if (!shown) return std::unexpected(std::move(shown.error()));
        if (*shown) {
            auto id = positive_local_id(std::get<0>(**shown));
            if (!id) return std::unexpected(std::move(id.error()));
            auto busy = messages::message_is_busy(connection, *id);
            if (!busy) return std::unexpected(std::move(busy.error()));
            if (*busy) continue;  // local work holds it: it stays a message, the draft keeps its record
            // The row goes before the draft takes over its remote id as the earlier copy, so the
            // same upload is not shown twice. It may have been inserted a moment ago by this
            // batch, hence the erase from the changed set.
            if (auto deleted = delete_server_message(connection, *id); !deleted) return deleted;
            outcome.changed.erase(id->value());
            outcome.deleted.push_back(*id);
        }
        if (auto found = run(connection, earlier_copy_found_sql, search.draft, *search.found); !found)
            return found;
        outcome.changed.insert(search.draft.value());
    }
    return {};
}

std::expected<DeltaOutcome, StoreError> apply_in_transaction(
    sqlite::Connection& connection, contracts::LocalId account, const std::vector<FolderDeltaEntry>& entries,
    bool advance_tokens, const std::optional<mobile_cache::MobileMailPeriod>& period, bool staging,
    const std::vector<DraftCopySearch>& searched) {
    // The order of the checks below is part of the contract: everything that can refuse the batch
    // as a whole comes before the floors, the first rows written for its entries.
    if (auto server = ensure_server_account(connection, account); !server)
        return std::unexpected(server.error());
    if (period) {
        if (period->account_id != account)
            return std::unexpected(StoreError::invalid(mobile_cache::plan_account_mismatch));
        if (auto current = mobile_cache::ensure_mobile_period(connection, *period); !current) {
            return std::unexpected(current.error());
        }
    }
    // Neither advancing nor staging means a preview. It is allowed only while the account has not
    // synchronised yet; later it would add mail outside the token's bookkeeping.
    if (!advance_tokens && !staging) {
        auto empty = account_is_unsynced(connection, account);
        if (!empty) return std::unexpected(std::move(empty.error()));
        if (!*empty) return std::unexpected(StoreError::conflict(preview_account_not_empty));
    }
    // Local operations that are ready to go out come first. Applying the server's view before them
    // could overwrite a change the server has not heard of yet, so the batch is refused as a
    // conflict.
    auto outbound = ask(connection, ready_outbound_sql(), account);
    if (!outbound) return std::unexpected(std::move(outbound.error()));
    if (*outbound) return std::unexpected(StoreError::conflict(outbound_work_pending));
    if (auto checked = check_entries(connection, account, entries); !checked)
        return std::unexpected(checked.error());

    // Floors must be in place before the envelopes, because the notification query joins them: a
    // folder without a floor row would raise no notification at all. One time is taken for the
    // whole batch.
    if (advance_tokens) {
        const auto now = now_unix_seconds();
        for (const auto& entry : entries) {
            // A first synchronisation raises no notification for mail received before it.
            auto floor = entry.base_token ? run(connection, keep_floor_sql, entry.folder_id)
                                          : run(connection, set_floor_sql, entry.folder_id, now);
            if (!floor) return std::unexpected(std::move(floor.error()));
        }
    }
    DeltaOutcome outcome;
    // Read before any entry is applied; an envelope with one of these ids is skipped when it has
    // no message row.
    auto earlier_copies = earlier_copies_of_drafts(connection, account);
    if (!earlier_copies) return std::unexpected(std::move(earlier_copies.error()));
    // Envelopes of all folders go first, removals in a second loop. Take a message moved from
    // folder 3 to 7: the entry for 7 adds the membership, then the removal from 3 makes 7 its
    // home. With both steps in one loop and 3 handled first, the message would be deleted, with
    // its cached body, and inserted again as new.
    for (const auto& entry : entries) {
        if (auto applied = apply_envelopes_and_flags(connection, account, entry, advance_tokens,
                                                     *earlier_copies, outcome);
            !applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    for (const auto& entry : entries) {
        if (auto removed = apply_removals(connection, account, entry, outcome); !removed) {
            return std::unexpected(std::move(removed.error()));
        }
        // A preview or staged batch that does not advance leaves the old token, so the next fetch
        // starts from the same point.
        if (advance_tokens) {
            // The set of the compare-and-set, inside the transaction that checked the old token.
            if (auto advanced = run(connection, advance_token_sql, entry.folder_id, entry.delta.sync_token);
                !advanced) {
                return std::unexpected(std::move(advanced.error()));
            }
        }
    }
    if (auto settled = settle_draft_copies(connection, account, searched, outcome); !settled)
        return std::unexpected(std::move(settled.error()));
    const bool changed = !outcome.changed.empty() || !outcome.deleted.empty();
    // One marker per account, for account 7 "internal.sync_staging.7". It lives in the database
    // and so outlasts this transaction.
    const auto staged_key = fmt::format("internal.sync_staging.{}", account.value());
    auto staged = setting_exists(connection, staged_key);
    if (!staged) return std::unexpected(std::move(staged.error()));
    // Counting is put off while batches are staged. A staged batch that changed something leaves
    // the marker; the first batch that is not staged then recounts and clears it, even when it
    // changed nothing itself. Without the marker, such an empty last batch would leave the counts
    // of the staged ones out of date.
    if (!staging) {
        if (changed || *staged) {
            if (auto recounted = counts(connection, account); !recounted)
                return std::unexpected(recounted.error());
            if (auto cleared = run(connection, clear_staged_sql, staged_key); !cleared) {
                return std::unexpected(std::move(cleared.error()));
            }
            outcome.recounted = true;
        }
    } else if (changed) {
        if (auto marked = run(connection, mark_staged_sql, staged_key); !marked)
            return std::unexpected(marked.error());
    }
    return outcome;
}

}  // namespace

// For callers that made no search for draft copies; the empty list makes that last step do
// nothing.
std::expected<void, StoreError> apply_server_delta(const Store& store, contracts::LocalId account,
                                                   const std::vector<FolderDeltaEntry>& entries,
                                                   bool advance_tokens,
                                                   std::optional<mobile_cache::MobileMailPeriod> period,
                                                   bool staging) {
    return apply_server_delta(store, account, entries, advance_tokens, std::move(period), staging, {});
}

std::expected<void, StoreError> apply_server_delta(const Store& store, contracts::LocalId account,
                                                   const std::vector<FolderDeltaEntry>& entries,
                                                   bool advance_tokens,
                                                   std::optional<mobile_cache::MobileMailPeriod> period,
                                                   bool staging,
                                                   const std::vector<DraftCopySearch>& searched) {
    // A batch without folders still has work to do when there are search results to settle, so
    // both lists must be empty to stop here. In that case no transaction is opened and no notice
    // is sent.
    if (entries.empty() && searched.empty()) return {};
    auto settings = account_settings(store, account);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // IMAP accounts have a token limit of their own. The limits are checked before the write
    // starts, so an oversized batch does not hold the store's writer.
    const std::size_t token_limit =
        settings->kind == contracts::AccountKind::Imap ? max_imap_sync_token_bytes : max_sync_token_bytes;
    if (entries.size() > max_delta_entries) return std::unexpected(StoreError::invalid(delta_too_large));
    for (const auto& entry : entries) {
        if (entry.delta.sync_token.size() > token_limit)
            return std::unexpected(StoreError::invalid(delta_too_large));
    }
    return statements::discard_value(store.write(
        [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
            auto outcome =
                apply_in_transaction(connection, account, entries, advance_tokens, period, staging, searched);
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            // The notices are handed back with the result of the write, not sent from inside the
            // work, so a batch that fails announces nothing.
            Written<std::monostate> written;
            auto notice = [&](ChangeArea area, ChangeAction action, std::vector<contracts::LocalId> ids) {
                written.changes.push_back(StoreChange{.folder_id = std::nullopt,
                                                      .ids = std::move(ids),
                                                      .account_id = account,
                                                      .action = action,
                                                      .area = area});
            };
            // Changed and removed messages get separate notices, and an empty list gets none, so a
            // batch that altered nothing stays silent.
            if (!outcome->changed.empty()) {
                auto changed = collect_local_ids(outcome->changed);
                if (!changed) return std::unexpected(std::move(changed.error()));
                notice(ChangeArea::Messages, ChangeAction::Changed, std::move(*changed));
            }
            if (!outcome->deleted.empty())
                notice(ChangeArea::Messages, ChangeAction::Removed, outcome->deleted);
            // New counts show in the folder list, so the batch's folders are announced too. A
            // staged batch did not recount and skips this.
            if (outcome->recounted) {
                std::set<std::int64_t> folders;
                for (const auto& entry : entries)
                    folders.insert(entry.folder_id.value());
                auto ids = collect_local_ids(folders);
                if (!ids) return std::unexpected(std::move(ids.error()));
                notice(ChangeArea::Folders, ChangeAction::Changed, std::move(*ids));
            }
            return written;
        }));
}

// Of the given server ids, finds those that are the server copies of drafts written here, with
// what is needed to recognise the same bytes under another id. It only reads, and has to run
// before the batch that removes these ids, which clears the reference it looks for. Ids without
// such a draft are left out, so the result can be shorter than the input.
std::expected<std::vector<LostDraft>, StoreError> lost_drafts(const Store& store, contracts::LocalId account,
                                                              const std::vector<std::string>& remote_ids) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    std::vector<LostDraft> drafts;
    for (const auto& remote_id : remote_ids) {
        auto row =
            statements::absent_when_no_row(statements::query_row<std::int64_t, std::int64_t, sqlite::Bytes>(
                **connection, lost_draft_sql, account, remote_id));
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) continue;
        auto id = positive_local_id(std::get<0>(**row));
        if (!id) return std::unexpected(std::move(id.error()));
        // A stored fingerprint that cannot be read back fails the whole call; it is not treated as
        // a draft without a match.
        auto fingerprint = fingerprint_from_blob(std::get<2>(**row), 2);
        if (!fingerprint) return std::unexpected(StoreError(std::move(fingerprint.error())));
        const auto size = std::get<1>(**row);
        if (size < 0) continue;  // no bytes to compare
        drafts.push_back(LostDraft{.draft = *id,
                                   .remote_id = remote_id,
                                   .size = static_cast<std::uint64_t>(size),
                                   .fingerprint = *fingerprint});
    }
    return drafts;
}

// The same test that apply_in_transaction makes for a preview. It is made there again because the
// account may synchronise between this answer and the write.
std::expected<bool, StoreError> needs_inbox_preview(const Store& store, contracts::LocalId account) {
    auto connection = store.read_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return account_is_unsynced(**connection, account);
}

// Shows the first Inbox messages before a full synchronisation has run, by passing the envelopes
// off as a delta for that one folder.
std::expected<void, StoreError> seed_inbox_envelopes(
    const Store& store, contracts::LocalId folder, const std::vector<contracts::RemoteEnvelope>& envelopes) {
    if (envelopes.size() > max_preview_envelopes)
        return std::unexpected(StoreError::invalid(preview_too_large));
    auto inbox = folders::folder(store, folder);
    if (!inbox) return std::unexpected(std::move(inbox.error()));
    // Only the real Inbox may be filled this way; a virtual folder has no messages of its own on
    // the server to list.
    if (inbox->role != contracts::FolderRole::Inbox || inbox->is_virtual) {
        return std::unexpected(StoreError(StoreError::Forbidden{}));
    }
    // The missing base token must match the stored one, so an Inbox that already has a token is
    // refused as a conflict. The empty sync token is not stored, because the call below does not
    // advance.
    std::vector<FolderDeltaEntry> entries{FolderDeltaEntry{
        .delta = FolderDelta{.envelopes = envelopes, .flag_updates = {}, .removed = {}, .sync_token = {}},
        .folder_id = folder,
        .base_token = std::nullopt}};
    // The two false values, no advance and no staging, select the preview path: the account must
    // be unsynchronised, no floor or token is written and no notification is raised, while the
    // counts are brought up to date at once. The real first synchronisation then still starts
    // without a token and finds these rows by their remote ids.
    return apply_server_delta(store, inbox->account_id, entries, false, std::nullopt, false);
}

}  // namespace quorvane::store::remote
