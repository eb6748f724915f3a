// The fake's mail service: folders of messages that page, synchronise, move and import.
#include <algorithm>

#include "describe.hpp"
#include "quorvane/testing/fake_provider.hpp"

namespace quorvane::testing {

using namespace contracts;
using detail::arguments;
using detail::Content;

namespace {

// The value of the first header `name` in the header block, unfolded lines only: enough for the
// messages tests write.
std::optional<std::string> header(std::string_view mime, std::string_view name) {
    // Each pass looks at one line and then cuts it off the front of the view, so nothing is copied
    // until a match is returned. The first matching line wins when a header is repeated.
    while (!mime.empty()) {
        // On a last line without a newline, end is npos, and substr then takes the whole rest.
        const auto end = mime.find('\n');
        std::string_view line = mime.substr(0, end);
        // With CRLF line ends the separator line would read as "\r". Stripping it lets the
        // empty-line test below work for both kinds of line end.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The blank line closes the header block, so a body line such as "Subject: x" is never
        // taken for a header.
        if (line.empty()) break;
        // The strict size comparison keeps line[name.size()] in range. The colon must follow the
        // name directly, so looking for "Subject" does not match "Subject-Extra: x". The name is
        // compared without regard to case.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::ranges::equal(line.substr(0, name.size()), name,
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            auto value = line.substr(name.size() + 1);
            // Only leading spaces go; tabs and trailing spaces stay. "Subject:  Hi" gives "Hi",
            // while a bare "Subject:" gives an empty string, which callers can tell apart from a
            // missing header.
            while (value.starts_with(' '))
                value.remove_prefix(1);
            return std::string(value);
        }
        // This must come before the cut below: npos + 1 wraps to 0, so nothing would be removed
        // and the loop would never end.
        if (end == std::string_view::npos) break;
        mime.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Turns a change number into a revision string: 7 becomes "r7". envelope_of feeds it the last
// change of a message, so every renumbering gives the message a new revision.
std::string rev(std::uint64_t change) {
    return "r" + std::to_string(change);
}

}  // namespace

// --- data ----------------------------------------------------------------------------------------

RemoteRef FakeProvider::add_folder(std::string id, std::string name, std::optional<FolderRole> role,
                                   std::optional<std::string> parent) {
    std::lock_guard lock(mutex_);
    // The id is copied here because the return below still needs it, whereas name and parent are
    // used up. Adding a folder takes no change number, so sync_mail has nothing to report for it.
    folders_.push_back(Folder{.id = id, .name = std::move(name), .parent = std::move(parent), .role = role});
    return ref(std::move(id));
}

RemoteRef FakeProvider::add_message(std::string folder, std::string id, Bytes mime, MessageMeta meta) {
    std::lock_guard lock(mutex_);
    // A missing folder is created on the spot with the id as its name and without a role. A folder
    // that needs a role, such as Trash or Sent, has to be set up with add_folder first.
    auto* found = find_folder(folder);
    if (!found) {
        folders_.push_back(Folder{.id = folder, .name = folder});
        // The pointer is taken after the push_back, from the element as it now sits in the
        // container.
        found = &folders_.back();
    }
    return insert_message(*found, std::move(id), std::move(mime), std::move(meta));
}

// Returns a pointer into folders_, or null when no folder has the id. It takes no lock itself:
// callers hold mutex_ and use the pointer only while they hold it.
FakeProvider::Folder* FakeProvider::find_folder(std::string_view id) {
    auto found = std::ranges::find(folders_, id, &Folder::id);
    return found == folders_.end() ? nullptr : &*found;
}

// Searches the folders in order and returns the first message with the id. Both pointers are set
// or both are null, so callers test only the folder. The message pointer is dead once drop_message
// has removed that message, and as with find_folder the caller holds mutex_.
std::pair<FakeProvider::Folder*, FakeProvider::StoredMessage*> FakeProvider::find_message(
    std::string_view id) {
    for (auto& folder : folders_) {
        for (auto& stored : folder.messages) {
            if (stored.message.id == id) return {&folder, &stored};
        }
    }
    return {nullptr, nullptr};
}

// Appends a message under a fresh change number; the caller holds mutex_. Because messages are
// only appended and the number only grows, positions rise along folder.messages, which
// migration_page relies on to stop early and resume.
RemoteRef FakeProvider::insert_message(Folder& folder, std::string id, Bytes mime, MessageMeta meta) {
    const auto change = ++change_;
    // One number fills all three fields: with change_ at 4, the message gets position, created and
    // changed 5. Later flag and keyword edits raise only changed, and that difference is how
    // sync_mail tells an update from a new message.
    StoredMessage stored{
        .message = FakeMessage{.id = std::move(id), .mime = std::move(mime), .meta = std::move(meta)},
        .position = change,
        .created = change,
        .changed = change};
    folder.messages.push_back(std::move(stored));
    // A message that comes back (moved out and in again) is no longer removed.
    std::erase_if(folder.removed,
                  [&](const Tombstone& t) { return t.id == folder.messages.back().message.id; });
    // The reference is taken from the envelope rather than built from the id alone, so it carries
    // remote_rev as well.
    return envelope_of(folder, folder.messages.back()).remote;
}

// Removes a message and leaves a tombstone with a new change number, from which sync_mail reports
// the removal. The id must not be a view into the message being dropped, since it is read again
// after the erase.
void FakeProvider::drop_message(Folder& folder, std::string_view id) {
    // The tombstone depends on something having been erased: an unknown id uses up no change
    // number and reports no removal.
    if (std::erase_if(folder.messages, [&](const StoredMessage& m) { return m.message.id == id; }) > 0)
        folder.removed.push_back(Tombstone{.id = std::string(id), .removed = ++change_});
}

// Builds the envelope afresh from the stored message on each call, reading the headers out of the
// MIME text. A missing Message-ID stays an empty optional, while a missing Subject becomes an
// empty string.
RemoteEnvelope FakeProvider::envelope_of(const Folder& folder, const StoredMessage& stored) const {
    const auto& m = stored.message;
    RemoteEnvelope envelope{.remote = ref(m.id),
                            .folder = ref(folder.id),
                            .message_id = header(m.mime, "Message-ID"),
                            .size = m.mime.size(),
                            .received_at = m.meta.received_at,
                            .subject = header(m.mime, "Subject").value_or(""),
                            .flags = m.meta.flags,
                            .keywords = m.meta.keywords};
    // The revision follows the last change, so after a flag edit the same id comes back with a
    // different remote_rev.
    envelope.remote.remote_rev = rev(stored.changed);
    return envelope;
}

// Removes the first thing with this id, looking through mail and then calendars, address books and
// task lists. A match in mail ends the search, so an item with the same id in a collection stays.
bool FakeProvider::remove(std::string id) {
    std::lock_guard lock(mutex_);
    if (auto [folder, stored] = find_message(id); folder) {
        drop_message(*folder, id);
        return true;
    }
    for (auto kind : {CollectionKind::Calendar, CollectionKind::AddressBook, CollectionKind::TaskList}) {
        if (auto [collection, stored] = find_item(kind, id); collection) {
            std::erase_if(collection->items, [&](const StoredItem& i) { return i.item.id == id; });
            // Collections draw on the same change_ counter as mail, so a removal here also moves
            // the numbers that later mail changes receive.
            collection->removed.push_back(Tombstone{.id = id, .removed = ++change_});
            return true;
        }
    }
    return false;
}

// Accepts the id of a mail folder or of a collection and lists contents in stored order. An
// unknown container gives an empty list, just as an empty one does.
std::vector<std::string> FakeProvider::ids_in(std::string container) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& folder : folders_) {
        if (folder.id != container) continue;
        for (const auto& m : folder.messages)
            ids.push_back(m.message.id);
    }
    for (const auto* group : {&calendars_, &books_, &lists_}) {
        for (const auto& collection : *group) {
            if (collection.id != container) continue;
            for (const auto& i : collection.items)
                ids.push_back(i.item.id);
        }
    }
    return ids;
}

std::optional<FakeMessage> FakeProvider::message(std::string id) const {
    std::lock_guard lock(mutex_);
    // find_message is not const because it hands out mutable pointers. The cast is sound only as
    // long as this method merely reads through them.
    auto* self = const_cast<FakeProvider*>(this);
    auto [folder, stored] = self->find_message(id);
    if (!folder) return std::nullopt;
    // The caller gets a snapshot that later changes do not reach. The envelope is filled in on the
    // copy; the stored message is left as it was.
    FakeMessage copy = stored->message;
    copy.envelope = envelope_of(*folder, *stored);
    return copy;
}

// --- MailProvider --------------------------------------------------------------------------------

Async<std::optional<std::string>> FakeProvider::migration_identity() {
    // The copy lives in the coroutine frame, so the object stays alive across the co_await even if
    // the caller lets go of it meanwhile. The other coroutines here do the same.
    auto self = shared_from_this();
    auto answer = co_await prelude<std::optional<std::string>>("migration_identity", "");
    // When prelude yields an answer, it is returned as it stands and the in-memory behaviour below
    // is skipped. This is the first step of every provider call here, so scripted results and
    // errors win over stored data.
    if (answer) co_return std::move(*answer);
    // A method not counted as overridden behaves as if the fake had never implemented it: the base
    // class default answers. Tests can thus exercise both forms of a provider.
    if (!overrides("migration_identity")) co_return co_await MailProvider::migration_identity();
    co_return options_.migration_identity;
}

Async<std::vector<RemoteFolder>> FakeProvider::list_folders() {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteFolder>>("list_folders", "");
    if (answer) co_return std::move(*answer);
    // The lock is taken only after the last co_await. The coroutines here keep to that order, so
    // mutex_ is never held while one is suspended.
    std::lock_guard lock(mutex_);
    std::vector<RemoteFolder> out;
    for (const auto& f : folders_) {
        // Counts are worked out from the stored flags on each call: three messages of which one is
        // seen give total 3 and unread 2.
        std::uint32_t unread = 0;
        for (const auto& m : f.messages)
            unread += m.message.meta.flags.seen ? 0 : 1;
        // full_path is the bare folder name even for a nested folder; nesting shows only through
        // parent.
        out.push_back(
            RemoteFolder{.remote = ref(f.id),
                         .parent = f.parent ? std::optional(ref(*f.parent)) : std::nullopt,
                         .name = f.name,
                         .full_path = f.name,
                         .role = f.role,
                         .counts = {.total = static_cast<std::uint32_t>(f.messages.size()), .unread = unread},
                         .is_subscribed = true});
    }
    co_return out;
}

Async<RemoteFolder> FakeProvider::create_folder(std::optional<RemoteRef> parent, std::string name) {
    auto self = shared_from_this();
    auto answer = co_await prelude<RemoteFolder>("create_folder", arguments(parent, name),
                                                 check_account(options_.account, parent));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    // The parent is checked before an id is drawn, so a failed call leaves no trace in folders_. A
    // call without a parent creates a top-level folder.
    if (parent && !find_folder(parent->remote_id)) co_return std::unexpected(ProviderError::not_found());
    const auto id = fresh_id("folder");
    folders_.push_back(
        Folder{.id = id, .name = name, .parent = parent ? std::optional(parent->remote_id) : std::nullopt});
    co_return RemoteFolder{
        .remote = ref(id), .parent = parent, .name = name, .full_path = name, .is_subscribed = true};
}

Async<void> FakeProvider::rename_folder(RemoteRef folder, std::string new_name) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("rename_folder", arguments(folder, new_name),
                                         check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    auto* found = find_folder(folder.remote_id);
    if (!found) co_return std::unexpected(ProviderError::not_found());
    // Only the name changes. The id, the messages and the parent ids held by child folders stay
    // valid, and no change number is used, so sync_mail does not report a rename.
    found->name = new_name;
    co_return std::expected<void, ProviderError>();
}

Async<void> FakeProvider::delete_folder(RemoteRef folder) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<void>("delete_folder", arguments(folder), check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    // Messages and tombstones go with the folder, so a later sync of it answers not_found rather
    // than a list of removals.
    if (std::erase_if(folders_, [&](const Folder& f) { return f.id == folder.remote_id; }) == 0)
        co_return std::unexpected(ProviderError::not_found());
    co_return std::expected<void, ProviderError>();
}

Async<RemoteRef> FakeProvider::prepare_folder_move(RemoteRef folder) {
    auto self = shared_from_this();
    auto answer = co_await prelude<RemoteRef>("prepare_folder_move", arguments(folder),
                                              check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    // There is no in-memory form of this step: unless an answer is scripted, the base class
    // decides. The same holds for relocate_folder_references, discard_drafts, cleanup_transferred
    // and export_mime_with_memberships.
    co_return co_await MailProvider::prepare_folder_move(std::move(folder));
}

Async<RemoteRef> FakeProvider::prepare_folder_rename(RemoteRef folder, std::string new_name) {
    auto self = shared_from_this();
    auto answer = co_await prelude<RemoteRef>("prepare_folder_rename", arguments(folder, new_name),
                                              check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    if (!overrides("prepare_folder_rename"))
        co_return co_await MailProvider::prepare_folder_rename(std::move(folder), std::move(new_name));
    // The reference can go back unchanged because rename_folder keeps the folder's id.
    co_return folder;
}

Async<std::optional<FolderRelocationReceipt>> FakeProvider::relocate_folder_references(
    RemoteRef folder, std::vector<RemoteRef> folders, std::vector<RemoteRef> messages) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::optional<FolderRelocationReceipt>>(
        "relocate_folder_references", arguments(folder, folders, messages),
        check_account(options_.account, folder, folders, messages));
    if (answer) co_return std::move(*answer);
    co_return co_await MailProvider::relocate_folder_references(std::move(folder), std::move(folders),
                                                                std::move(messages));
}

Async<void> FakeProvider::delete_folder_permanently(RemoteRef folder) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("delete_folder_permanently", arguments(folder),
                                         check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    if (!overrides("delete_folder_permanently"))
        co_return co_await MailProvider::delete_folder_permanently(std::move(folder));
    std::lock_guard lock(mutex_);
    if (std::erase_if(folders_, [&](const Folder& f) { return f.id == folder.remote_id; }) == 0)
        co_return std::unexpected(ProviderError::not_found());
    co_return std::expected<void, ProviderError>();
}

Async<void> FakeProvider::empty_trash(RemoteRef trash) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<void>("empty_trash", arguments(trash), check_account(options_.account, trash));
    if (answer) co_return std::move(*answer);
    if (!overrides("empty_trash")) co_return co_await MailProvider::empty_trash(std::move(trash));
    std::lock_guard lock(mutex_);
    auto* found = find_folder(trash.remote_id);
    if (!found) co_return std::unexpected(ProviderError::not_found());
    // Messages go one at a time through drop_message, so each leaves its own tombstone and the
    // next sync reports it; the folder itself stays. The id is copied into a new string because
    // the original dies with the message before the tombstone is built.
    while (!found->messages.empty())
        drop_message(*found, std::string(found->messages.front().message.id));
    co_return std::expected<void, ProviderError>();
}

Async<MigrationPage> FakeProvider::migration_page(RemoteRef folder, std::optional<std::string> cursor) {
    auto self = shared_from_this();
    auto answer = co_await prelude<MigrationPage>("migration_page", arguments(folder, cursor),
                                                  check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    if (!overrides("migration_page"))
        co_return co_await MailProvider::migration_page(std::move(folder), std::move(cursor));
    std::lock_guard lock(mutex_);
    // The cursor holds the position of the last entry handed out, not an index, so messages removed
    // or added between pages neither shift entries into the gap nor repeat them.
    const auto after = read_token(cursor, "cursor", folder.remote_id);
    // A cursor that cannot be read for this folder ends the call here, before the folder is even
    // looked up.
    if (!after) co_return std::unexpected(after.error());
    auto* found = find_folder(folder.remote_id);
    if (!found) co_return std::unexpected(ProviderError::not_found());
    MigrationPage page;
    // Starting from the incoming position keeps last defined even when no entry qualifies.
    std::uint64_t last = *after;
    bool more = false;
    // With positions 3, 5 and 8, a page size of 2 and a start after 0, the page holds 3 and 5;
    // meeting 8 sets more, and next carries 5. The following page skips up to 5, returns 8 and has
    // no next.
    for (const auto& m : found->messages) {
        if (m.position <= *after) continue;
        // Fullness is tested on a message known to qualify, so next is set only when something is
        // left to fetch. The lower bound of 1 guards against a page size of 0, which would give
        // empty pages whose cursor never advances.
        if (page.entries.size() == std::max<std::size_t>(options_.page_size, 1)) {
            more = true;
            break;
        }
        page.entries.push_back(envelope_of(*found, m).remote);
        last = m.position;
    }
    if (more) page.next = token("cursor", folder.remote_id, last);
    co_return page;
}

// Pop3 and Gmail accounts answer false, all other kinds true.
bool FakeProvider::migration_by_folder() const noexcept {
    return options_.kind != AccountKind::Pop3 && options_.kind != AccountKind::Gmail;
}

Async<std::vector<RemoteEnvelope>> FakeProvider::recent_envelopes(RemoteRef folder, std::uint32_t limit,
                                                                  SyncWindow window) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteEnvelope>>(
        "recent_envelopes", arguments(folder, limit, window), check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    if (!overrides("recent_envelopes"))
        co_return co_await MailProvider::recent_envelopes(std::move(folder), limit, std::move(window));
    const auto cutoff = mail_cutoff(window, options_.clock->now());
    // Two layers are in play: the outer one reports a window that cannot be turned into a cutoff,
    // the inner one is empty when the window sets no limit.
    if (!cutoff) co_return std::unexpected(cutoff.error());
    std::lock_guard lock(mutex_);
    auto* found = find_folder(folder.remote_id);
    if (!found) co_return std::unexpected(ProviderError::not_found());
    std::vector<RemoteEnvelope> out;
    for (const auto& m : found->messages) {
        // A message received exactly at the cutoff is kept.
        if (!*cutoff || m.message.meta.received_at >= **cutoff) out.push_back(envelope_of(*found, m));
    }
    // Newest first; messages with equal times keep their folder order, so results are repeatable.
    std::ranges::stable_sort(out, std::greater<>{}, &RemoteEnvelope::received_at);
    // Cutting after the sort means the limit drops the oldest messages. A limit of 0 gives an
    // empty list.
    if (out.size() > limit) out.erase(out.begin() + limit, out.end());
    co_return out;
}

std::expected<MailSyncBatch, ProviderError> FakeProvider::sync_mail(
    const RemoteRef& folder, const std::optional<std::string>& checkpoint,
    std::optional<text::Instant> cutoff, std::string_view what) {
    // The lock is taken here, so sync_folder and sync_folder_bounded call this without holding
    // mutex_. The Change entries below point into the folder and rely on the lock until the batch
    // is built.
    std::lock_guard lock(mutex_);
    // The label in what goes into the checkpoint and is expected again when it is read, together
    // with the folder id. It must therefore be the same here and in the token call at the end.
    const auto since = read_token(checkpoint, what, folder.remote_id);
    if (!since) return std::unexpected(since.error());
    auto* found = find_folder(folder.remote_id);
    if (!found) return std::unexpected(ProviderError::not_found());
    // Every change after the checkpoint, oldest first, so a limited answer stops at a change number
    // the next call can start from.
    struct Change {
        std::uint64_t at;
        // Exactly one of the two pointers is set: message for a new or altered message, removed
        // for a tombstone.
        const StoredMessage* message;
        const Tombstone* removed;
    };
    std::vector<Change> changes;
    for (const auto& m : found->messages) {
        // Messages older than the cutoff are passed over even if their flags changed; one received
        // exactly at the cutoff stays in. Tombstones are not measured against the cutoff.
        if (cutoff && m.message.meta.received_at < *cutoff) continue;
        // The comparison is strict because the checkpoint names the last change already covered.
        // With a checkpoint of 5, a change at 5 is old and one at 6 is reported.
        if (m.changed > *since || m.created > *since)
            changes.push_back({std::max(m.changed, m.created), &m, nullptr});
    }
    // Without a checkpoint the caller has no earlier listing, so there is nothing it would need to
    // delete.
    if (checkpoint) {
        for (const auto& t : found->removed) {
            if (t.removed > *since) changes.push_back({t.removed, nullptr, &t});
        }
    }
    // Sorting has to precede the cut below: the changes left out then all have higher numbers than
    // the ones kept, and the next call finds them.
    std::ranges::sort(changes, {}, &Change::at);
    // A sync_page_size of 0 means no limit.
    if (options_.sync_page_size > 0 && changes.size() > options_.sync_page_size)
        changes.resize(options_.sync_page_size);
    MailSyncBatch batch;
    // After a checkpoint of 4 with changes at 5, 7 and 9 and a page size of 2, the batch covers 5
    // and 7 and last is 7, so the next call delivers 9. Without a limit, last jumps to change_,
    // which also skips numbers spent on other folders.
    std::uint64_t last = changes.empty() || options_.sync_page_size == 0 ? change_ : changes.back().at;
    for (const auto& c : changes) {
        // Whether a message is new depends on created, not changed. One created at 3 and changed
        // at 9 is a flag update for a checkpoint of 5, but a full envelope for a checkpoint of 2,
        // because that caller has never seen it.
        if (c.removed) {
            batch.removed.push_back(c.removed->id);
        } else if (c.message->created > *since) {
            batch.envelopes.push_back(envelope_of(*found, *c.message));
        } else {
            batch.flag_updates.push_back(RemoteFlagsUpdate{.remote = envelope_of(*found, *c.message).remote,
                                                           .keywords = c.message->message.meta.keywords,
                                                           .flags = c.message->message.meta.flags});
        }
    }
    // Keeps an empty batch from handing back a checkpoint lower than the one it was given.
    if (changes.empty()) last = std::max(last, *since);
    batch.checkpoint = token(what, folder.remote_id, last);
    return batch;
}

Async<MailSyncBatch> FakeProvider::sync_folder(RemoteRef folder, std::optional<std::string> checkpoint,
                                               SyncWindow window) {
    auto self = shared_from_this();
    auto answer = co_await prelude<MailSyncBatch>("sync_folder", arguments(folder, checkpoint, window),
                                                  check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    // The cutoff is worked out anew from the fake's clock on each call, so it moves along when
    // that clock advances.
    const auto cutoff = mail_cutoff(window, options_.clock->now());
    if (!cutoff) co_return std::unexpected(cutoff.error());
    co_return sync_mail(folder, checkpoint, *cutoff, "checkpoint");
}

Async<MailSyncBatch> FakeProvider::sync_folder_bounded(RemoteRef folder,
                                                       std::optional<std::string> checkpoint,
                                                       SyncBound bound) {
    auto self = shared_from_this();
    // The bound appears among the arguments as its day count, for example "30 days"; the cutoff
    // instant itself is not part of that text.
    auto answer = co_await prelude<MailSyncBatch>(
        "sync_folder_bounded", arguments(folder, checkpoint, std::to_string(bound.days) + " days"),
        check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    if (!overrides("sync_folder_bounded"))
        co_return co_await MailProvider::sync_folder_bounded(std::move(folder), std::move(checkpoint), bound);
    // Checkpoints are keyed by the day count, so a changed period starts a fresh listing.
    co_return sync_mail(folder, checkpoint, bound.cutoff, "bounded" + std::to_string(bound.days));
}

Async<std::vector<RemoteEnvelope>> FakeProvider::fetch_envelopes(RemoteRef folder,
                                                                 std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteEnvelope>>(
        "fetch_envelopes", arguments(folder, message_ids), check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    auto* found = find_folder(folder.remote_id);
    if (!found) co_return std::unexpected(ProviderError::not_found());
    std::vector<RemoteEnvelope> out;
    // The answer follows the order of message_ids. An id that is not in this folder is left out
    // without an error, so the result can be shorter than the request, and an id asked for twice
    // is returned twice.
    for (const auto& id : message_ids) {
        for (const auto& m : found->messages) {
            if (m.message.id == id) out.push_back(envelope_of(*found, m));
        }
    }
    co_return out;
}

Async<std::optional<std::vector<ReconciledMessage>>> FakeProvider::reconcile_messages(
    std::vector<RemoteRef> folders, std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::optional<std::vector<ReconciledMessage>>>(
        "reconcile_messages", arguments(folders, message_ids), check_account(options_.account, folders));
    if (answer) co_return std::move(*answer);
    // The read-only Graph form does not reconcile.
    if (!overrides("reconcile_messages") ||
        (options_.kind == AccountKind::MicrosoftGraph && !options_.graph_desktop))
        co_return co_await MailProvider::reconcile_messages(std::move(folders), std::move(message_ids));
    std::lock_guard lock(mutex_);
    std::vector<ReconciledMessage> out;
    // Every requested id gets an entry, in order, even when no folder holds it. An entry without
    // envelopes tells the caller that the message was looked for and not found, which
    // fetch_envelopes cannot express.
    for (const auto& id : message_ids) {
        ReconciledMessage answer{.remote_id = id};
        for (const auto& folder : folders) {
            auto* found = find_folder(folder.remote_id);
            // An unknown folder counts as holding nothing; it does not fail the call.
            if (!found) continue;
            for (const auto& m : found->messages) {
                // The same id can sit in several folders, for instance after a copy with
                // copy_keeps_id, and then yields one envelope for each.
                if (m.message.id == id) answer.envelopes.push_back(envelope_of(*found, m));
            }
        }
        out.push_back(std::move(answer));
    }
    co_return std::optional(std::move(out));
}

Async<Bytes> FakeProvider::fetch_mime(RemoteRef message) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<Bytes>("fetch_mime", arguments(message), check_account(options_.account, message));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    // The message is found by its id in whichever folder holds it, so a reference stays usable
    // after a move that keeps the id.
    auto [folder, stored] = find_message(message.remote_id);
    if (!folder) co_return std::unexpected(ProviderError::not_found());
    // Only bytes served from the store are counted here; a scripted answer has already returned
    // above.
    count_received(stored->message.mime.size());
    co_return stored->message.mime;
}

Async<Bytes> FakeProvider::fetch_part(RemoteRef message, std::string part_id) {
    auto self = shared_from_this();
    auto answer = co_await prelude<Bytes>("fetch_part", arguments(message, part_id),
                                          check_account(options_.account, message));
    if (answer) co_return std::move(*answer);
    // The fake does not take MIME apart: parts are scripted where a test needs them.
    co_return std::unexpected(ProviderError::not_found());
}

namespace {

// A subscription with nothing to report: it ends at once. Tests that need notices script them.
class EndedPushStream final : public PushStream {
  public:
    // The empty optional means the stream is over, which differs from an error: that would come as
    // a set optional holding an unexpected value.
    asio::awaitable<std::optional<std::expected<PushNotice, ProviderError>>> next() override {
        co_return std::nullopt;
    }
};

}  // namespace

Async<std::unique_ptr<PushStream>> FakeProvider::subscribe_push(std::vector<RemoteRef> folders) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::unique_ptr<PushStream>>("subscribe_push", arguments(folders),
                                                                check_account(options_.account, folders));
    if (answer) co_return std::move(*answer);
    // The folders are not looked up, so an unknown one causes no error here.
    co_return std::unique_ptr<PushStream>(std::make_unique<EndedPushStream>());
}

Async<void> FakeProvider::set_flags(std::vector<RemoteRef> messages, FlagsPatch change) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<void>("set_flags", arguments(messages), check_account(options_.account, messages));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) {
        auto [folder, stored] = find_message(m.remote_id);
        // The call stops at the first unknown message. Messages earlier in the list have already
        // been changed by then and stay so.
        if (!folder) co_return std::unexpected(ProviderError::not_found());
        stored->message.meta.flags = change.applied_to(stored->message.meta.flags);
        // The number rises even when the patch alters nothing, so the next sync reports the
        // message as a flag update all the same.
        stored->changed = ++change_;
    }
    co_return std::expected<void, ProviderError>();
}

Async<void> FakeProvider::set_keywords(std::vector<RemoteRef> messages, std::vector<std::string> add,
                                       std::vector<std::string> remove) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("set_keywords", arguments(messages, add, remove),
                                         check_account(options_.account, messages));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) {
        auto [folder, stored] = find_message(m.remote_id);
        if (!folder) co_return std::unexpected(ProviderError::not_found());
        auto& keywords = stored->message.meta.keywords;
        // Removal comes before addition, so a keyword named in both lists ends up set.
        for (const auto& k : remove)
            std::erase(keywords, k);
        for (const auto& k : add) {
            // Keywords already present are not added again, which keeps the list free of repeats;
            // new ones go to the end.
            if (std::ranges::find(keywords, k) == keywords.end()) keywords.push_back(k);
        }
        // Keyword edits share the changed number with flag edits. That is why sync_mail sends both
        // keywords and flags in one update.
        stored->changed = ++change_;
    }
    co_return std::expected<void, ProviderError>();
}

std::expected<std::vector<RemoteRef>, ProviderError> FakeProvider::move_in_memory(
    const std::vector<RemoteRef>& messages, const RemoteRef& target, bool copy) {
    // Locks for itself, so the move and copy calls must reach it without holding mutex_.
    std::lock_guard lock(mutex_);
    // The target is checked before anything is dropped; otherwise a move to an unknown folder
    // would lose the message.
    if (!find_folder(target.remote_id)) return std::unexpected(ProviderError::not_found());
    std::vector<RemoteRef> out;
    for (const auto& m : messages) {
        auto [folder, stored] = find_message(m.remote_id);
        if (!folder) return std::unexpected(ProviderError::not_found());
        // The copy has to be made before drop_message, which destroys the message that stored
        // points to.
        FakeMessage moved = stored->message;
        // A move leaves a tombstone in the source folder. If source and target are the same
        // folder, insert_message clears that tombstone again, and a sync shows the message as new.
        if (!copy) drop_message(*folder, m.remote_id);
        // A move keeps the id. A copy gets a fresh one unless copy_keeps_id is set, in which case
        // two folders hold the same id and find_message returns the one in the earlier folder.
        const auto id = copy && !options_.copy_keeps_id ? fresh_id("copy") : moved.id;
        out.push_back(
            insert_message(*find_folder(target.remote_id), id, std::move(moved.mime), std::move(moved.meta)));
    }
    return out;
}

Async<std::vector<RemoteRef>> FakeProvider::move_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteRef>>("move_messages", arguments(messages, target),
                                                           check_account(options_.account, messages, target));
    if (answer) co_return std::move(*answer);
    co_return move_in_memory(messages, target, false);
}

Async<std::vector<RemoteRef>> FakeProvider::move_messages_from(std::vector<RemoteRef> messages,
                                                               RemoteRef source, RemoteRef target) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<std::vector<RemoteRef>>("move_messages_from", arguments(messages, source, target),
                                                 check_account(options_.account, messages, source, target));
    if (answer) co_return std::move(*answer);
    if (!overrides("move_messages_from"))
        co_return co_await MailProvider::move_messages_from(std::move(messages), std::move(source),
                                                            std::move(target));
    // The source is used for the recorded arguments and the account check only; move_in_memory
    // looks each message up by its id.
    co_return move_in_memory(messages, target, false);
}

Async<std::vector<RemoteRef>> FakeProvider::copy_messages(std::vector<RemoteRef> messages, RemoteRef target) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteRef>>("copy_messages", arguments(messages, target),
                                                           check_account(options_.account, messages, target));
    if (answer) co_return std::move(*answer);
    co_return move_in_memory(messages, target, true);
}

Async<void> FakeProvider::delete_messages(std::vector<RemoteRef> messages, bool permanently) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("delete_messages", arguments(messages, permanently),
                                         check_account(options_.account, messages));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    std::optional<RemoteRef> trash;
    // If several folders have the Trash role, the last one in folders_ is used.
    for (const auto& f : folders_) {
        if (f.role == FolderRole::Trash) trash = ref(f.id);
    }
    // A separate pass over all messages comes first, so one unknown id fails the call before
    // anything has been deleted.
    for (const auto& m : messages) {
        if (!find_message(m.remote_id).first) co_return std::unexpected(ProviderError::not_found());
    }
    // Without a Trash folder, or for what is already there, deletion is permanent.
    for (const auto& m : messages) {
        auto [folder, stored] = find_message(m.remote_id);
        if (!permanently && trash && folder->id != trash->remote_id) {
            // Taken before the drop for the same reason as in move_in_memory. The message keeps
            // its id in Trash, so a sync reports a removal in the old folder and a new envelope in
            // Trash.
            FakeMessage moved = stored->message;
            drop_message(*folder, m.remote_id);
            insert_message(*find_folder(trash->remote_id), moved.id, std::move(moved.mime),
                           std::move(moved.meta));
        } else {
            drop_message(*folder, m.remote_id);
        }
    }
    co_return std::expected<void, ProviderError>();
}

Async<void> FakeProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<void>("discard_drafts", arguments(drafts), check_account(options_.account, drafts));
    if (answer) co_return std::move(*answer);
    co_return co_await MailProvider::discard_drafts(std::move(drafts));
}

Async<void> FakeProvider::cleanup_transferred(RemoteRef message) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("cleanup_transferred", arguments(message),
                                         check_account(options_.account, message));
    if (answer) co_return std::move(*answer);
    co_return co_await MailProvider::cleanup_transferred(std::move(message));
}

Async<RemoteRef> FakeProvider::save_draft(RemoteRef drafts, SharedBytes mime,
                                          std::optional<RemoteRef> replaces) {
    auto self = shared_from_this();
    // Only the size goes into the arguments, not the message text.
    const Content content{mime.size()};
    auto answer = co_await prelude<RemoteRef>("save_draft", arguments(drafts, content, replaces),
                                              check_account(options_.account, drafts, replaces));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    // The Drafts folder is checked before the old draft is dropped, so a failed save leaves the
    // earlier version in place.
    auto* folder = find_folder(drafts.remote_id);
    if (!folder) co_return std::unexpected(ProviderError::not_found());
    if (replaces) {
        // A replaced draft that is already gone is not an error. It is dropped from whichever
        // folder holds it, which need not be the one being saved to.
        if (auto [old_folder, stored] = find_message(replaces->remote_id); old_folder)
            drop_message(*old_folder, replaces->remote_id);
    }
    // Each save produces a new id, so the caller has to carry on with the returned reference; the
    // one in replaces no longer resolves.
    co_return insert_message(*folder, fresh_id("draft"), mime.bytes(), MessageMeta{.flags = {.draft = true}});
}

Async<SendReceipt> FakeProvider::send(SharedBytes mime, SmtpEnvelope envelope, bool save_to_sent) {
    auto self = shared_from_this();
    const Content content{mime.size()};
    // No account check is passed, as the call takes no remote references.
    auto answer = co_await prelude<SendReceipt>("send", arguments(content, envelope.from, save_to_sent));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    // Read from the message itself; without a Message-ID header the receipt's field stays empty.
    SendReceipt receipt{.message_id = header(mime.view(), "Message-ID")};
    if (save_to_sent) {
        for (auto& f : folders_) {
            // The first folder with the Sent role receives the copy, marked as seen. If there is
            // none, sending still succeeds and receipt.remote is left unset.
            if (f.role == FolderRole::Sent) {
                receipt.remote =
                    insert_message(f, fresh_id("sent"), mime.bytes(), MessageMeta{.flags = {.seen = true}});
                break;
            }
        }
    }
    co_return receipt;
}

// Only IMAP submits beside its Drafts folder; the fake's send never touches a draft of any kind.
bool FakeProvider::send_leaves_draft() const noexcept {
    return options_.kind == AccountKind::Imap;
}

Async<std::vector<RemoteRef>> FakeProvider::search(SearchQuery query) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteRef>>("search", query.text);
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    std::vector<RemoteRef> matches;
    for (const auto& f : folders_) {
        // An empty folder list means that all folders are searched.
        if (!query.folders.empty() && std::ranges::find(query.folders, f.id) == query.folders.end()) continue;
        for (const auto& m : f.messages) {
            // A plain, case-sensitive substring test over the raw MIME text, headers included.
            // Encoded content is not decoded, so it matches only in its encoded form, and an empty
            // query text matches every message.
            if (m.message.mime.find(query.text) != std::string::npos)
                matches.push_back(envelope_of(f, m).remote);
        }
    }
    std::vector<RemoteRef> page;
    // Offset and limit apply to the full list of matches: of five matches, offset 2 and limit 2
    // return the third and fourth. An offset past the end gives an empty page.
    for (std::size_t i = query.offset; i < matches.size() && page.size() < query.limit; ++i)
        page.push_back(matches[i]);
    co_return page;
}

Async<MimeExport> FakeProvider::export_mime(RemoteRef message) {
    auto self = shared_from_this();
    auto answer = co_await prelude<MimeExport>("export_mime", arguments(message),
                                               check_account(options_.account, message));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    auto [folder, stored] = find_message(message.remote_id);
    if (!folder) co_return std::unexpected(ProviderError::not_found());
    count_received(stored->message.mime.size());
    // Unlike fetch_mime, this hands out the metadata too, so that an import can restore flags,
    // keywords and the received time.
    co_return MimeExport{.mime = stored->message.mime, .meta = stored->message.meta};
}

Async<MimeExportWithMemberships> FakeProvider::export_mime_with_memberships(RemoteRef message,
                                                                            std::vector<RemoteRef> folders) {
    auto self = shared_from_this();
    auto answer = co_await prelude<MimeExportWithMemberships>("export_mime_with_memberships",
                                                              arguments(message, folders),
                                                              check_account(options_.account, message));
    if (answer) co_return std::move(*answer);
    co_return co_await MailProvider::export_mime_with_memberships(std::move(message), std::move(folders));
}

Async<ImportOutcome> FakeProvider::import_mime(RemoteRef folder, MimeImport message) {
    auto self = shared_from_this();
    const Content content{message.mime.size()};
    auto answer = co_await prelude<ImportOutcome>("import_mime", arguments(folder, content),
                                                  check_account(options_.account, folder));
    if (answer) co_return std::move(*answer);
    // Checked before the lock and the folder lookup, so content that does not match its
    // fingerprint is never stored or compared.
    if (!message.fingerprint_matches())
        co_return std::unexpected(ProviderError::invalid("fake: fingerprint does not match the message"));
    std::lock_guard lock(mutex_);
    auto* found = find_folder(folder.remote_id);
    if (!found) co_return std::unexpected(ProviderError::not_found());
    // A repeated copy step finds its earlier copy by content, as destinations that fingerprint do,
    // passing over the copies of other messages the caller names.
    for (const auto& m : found->messages) {
        const auto remote = envelope_of(*found, m).remote;
        // Suppose two source messages have identical bytes and the first is already imported. When
        // the second arrives, the first one's copy is named in copies_of_others and skipped, so
        // the second gets a copy of its own instead of AlreadyPresent.
        if (std::ranges::any_of(message.copies_of_others,
                                [&](const RemoteRef& copy) { return copy.remote_id == remote.remote_id; }))
            continue;
        if (Fingerprint::sha256(m.message.mime) == message.fingerprint)
            co_return ImportOutcome{.kind = ImportKind::AlreadyPresent,
                                    .target = envelope_of(*found, m).remote};
    }
    // The imported message always gets a fresh id in this folder, so the caller learns where it
    // went only from target. Moving meta out is fine here because message is not read afterwards.
    auto target = insert_message(*found, fresh_id("imported"), message.mime.bytes(), std::move(message.meta));
    co_return ImportOutcome{.kind = ImportKind::Imported, .target = std::move(target)};
}

}  // namespace quorvane::testing
