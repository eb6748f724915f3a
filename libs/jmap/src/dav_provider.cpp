// Contacts (CardDAV) and tasks (CalDAV) of the workspace account: the contacts and task services
// of JmapProvider over the DAV client.

#include "quorvane/jmap/dav.hpp"
#include "quorvane/jmap/provider.hpp"

#include <quorvane/ical/task.hpp>
#include <quorvane/runtime/mutex.hpp>
#include <quorvane/vcard/card.hpp>

#include <utility>

namespace quorvane::jmap {

namespace dav {

// The UIDs of one collection as this connection last saw them, so that an import reads only what
// changed since the previous import instead of the whole collection again. Built with one full
// listing; after that, when the server keeps synchronisation tokens, each import asks only for the
// changes since the last token, which covers other clients' writes as well as our own, so the
// cost of an import does not grow with the collection. It holds href, ETag and UID only; a
// resource our parser refuses is listed (so it is not read again) but is no match. Any failure or
// conflict drops it, and the next import starts from a full listing.
struct UidIndex {
    // An asynchronous mutex, because import_by_uid keeps it across network awaits, from the update
    // of the index to the end of the write; a std::mutex must not be held over a suspension that
    // may resume on another thread.
    rt::AsyncMutex lock;
    // Guarded by `lock`:
    std::weak_ptr<const transport::Connection> connection;
    // Holds an ETag for each known href, including resources without a usable UID. An href in the
    // two maps below must also have an entry here, because import_by_uid looks its ETag up with
    // at(), which throws on a missing key.
    std::optional<Checkpoint> listed;
    std::optional<std::string> token;                // the server's token for the state `listed` covers
    std::map<std::string, std::string> href_by_uid;  // one href per UID
    // Several hrefs may share one UID here, while href_by_uid names just one of them; forget()
    // needs this fuller map to find a replacement.
    std::map<std::string, std::string> uid_by_href;

    void reset() {
        listed.reset();
        token.reset();
        href_by_uid.clear();
        uid_by_href.clear();
    }
    // Takes one resource out of both maps. With a.vcf and b.vcf both carrying U1 and
    // href_by_uid[U1] naming a.vcf, forgetting a.vcf moves U1 on to b.vcf, while forgetting b.vcf
    // changes uid_by_href alone. An unknown href is no error.
    void forget(const std::string& href) {
        auto at = uid_by_href.find(href);
        if (at == uid_by_href.end()) return;
        // Moved out before the erase, which destroys the node that `at` points to; the lookups
        // that follow still need the UID.
        const std::string uid = std::move(at->second);
        uid_by_href.erase(at);
        auto by_uid = href_by_uid.find(uid);
        if (by_uid == href_by_uid.end() || by_uid->second != href) return;
        href_by_uid.erase(by_uid);
        // Another resource with the same UID still carries it.
        for (const auto& [other, other_uid] : uid_by_href) {
            if (other_uid != uid) continue;
            href_by_uid.emplace(uid, other);
            break;
        }
    }
    // Does not replace an existing href_by_uid entry: emplace keeps the first href seen for a UID.
    // A resource whose UID may have changed must go through forget() first, or its old UID would
    // still lead to it.
    void remember(const std::string& href, const std::string& uid) {
        uid_by_href[href] = uid;
        href_by_uid.emplace(uid, href);
    }
};

}  // namespace dav

namespace {

using contracts::RemoteRef;
using session::protocol;

// Upper bound on RemoteRef::remote_id, applied by check_dav to collections and single resources
// alike: 4096 bytes pass, 4097 are refused.
constexpr std::size_t max_reference_bytes = 4096;

// Parses the whole card instead of searching for a UID line, so callers also use it as a validity
// check: the parser's error becomes the error of the operation.
std::expected<std::string, ProviderError> contact_uid(std::string_view text) {
    auto card = vcard::parse(text);
    if (!card) return std::unexpected(std::move(card.error()));
    return std::move(card->uid);
}

std::expected<std::string, ProviderError> task_uid(std::string_view text) {
    auto task = ical::task::parse_task(text);
    if (!task) return std::unexpected(std::move(task.error()));
    return std::move(task->uid);
}

std::expected<std::string, ProviderError> uid_of(std::string_view text, bool tasks) {
    return tasks ? task_uid(text) : contact_uid(text);
}

}  // namespace

// Checks only what can be known without the network: that the reference belongs to this account
// and is not overlong. Whether the path lies in a permitted collection is left to the dav
// functions.
std::expected<void, ProviderError> JmapProvider::check_dav(const RemoteRef& ref) const {
    if (ref.account_id != account_id_)
        return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    if (ref.remote_id.size() > max_reference_bytes)
        return std::unexpected(protocol("DAV reference exceeds limits"));
    return {};
}

// Creates an empty index on first use. The mutex protects the map only; the contents are guarded
// by the index's own lock, which the caller takes afterwards. The shared pointer keeps the index
// usable once the mutex is released.
std::shared_ptr<dav::UidIndex> JmapProvider::uid_index(const std::string& collection, bool tasks) {
    std::lock_guard lock(dav_indexes_mutex_);
    // The prefix separates the two kinds: "/x/" gives "t /x/" for tasks and "c /x/" for contacts,
    // so the UIDs from the two parsers do not mix.
    auto& slot = dav_indexes_[(tasks ? "t " : "c ") + collection];
    if (!slot) slot = std::make_shared<dav::UidIndex>();
    return slot;
}

// Contacts.

contracts::Async<std::vector<contracts::RemoteAddressBook>> JmapProvider::list_addressbooks() {
    // Keeps the provider alive while the coroutine is suspended; account_id_ is read after the
    // awaits.
    auto self = shared_from_this();
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto found = co_await dav::collections(*connection);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<contracts::RemoteAddressBook> books;
    for (auto& c : *found) {
        if (!c.address_book) continue;
        books.push_back(
            contracts::RemoteAddressBook{.remote = RemoteRef{account_id_, std::move(c.href), std::nullopt},
                                         .name = std::move(c.name),
                                         .is_default = false,
                                         .can_write = c.writable,
                                         .is_directory = false});
    }
    co_return books;
}

contracts::Async<contracts::ContactChanges> JmapProvider::sync_addressbook(
    RemoteRef book, std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    if (auto ok = check_dav(book); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto listed = co_await dav::sync_collection(*connection, book.remote_id, std::move(checkpoint), false);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    contracts::ContactChanges changes;
    // A card the parser refuses ends the synchronisation with its error, so no new checkpoint is
    // returned and no change is passed on in part.
    for (auto& resource : listed->resources) {
        auto uid = contact_uid(resource.text);
        if (!uid) co_return std::unexpected(std::move(uid.error()));
        // Must be read before the next statement moves the href out of the resource. The set holds
        // the hrefs absent from the previous checkpoint; the other resources listed here are
        // changed ones.
        const bool created = listed->created.contains(resource.href);
        contracts::RemoteContact contact{
            RemoteRef{account_id_, std::move(resource.href), std::move(resource.etag)}, std::move(*uid),
            std::move(resource.text)};
        (created ? changes.created : changes.updated).push_back(std::move(contact));
    }
    changes.removed = std::move(listed->removed);
    changes.checkpoint = std::move(listed->checkpoint);
    co_return changes;
}

// Looks up the Accept value that upsert_contact recorded for this href. An empty string means
// nothing is recorded, and dav::fetch then sends no Accept header. The value is copied out because
// the map may change once the lock is released.
std::string JmapProvider::written_card_accept(const std::string& href) {
    std::lock_guard lock(dav_indexes_mutex_);
    auto at = written_cards_.find(href);
    return at == written_cards_.end() ? std::string() : at->second;
}

contracts::Async<std::string> JmapProvider::fetch_vcard(RemoteRef contact) {
    co_return co_await export_vcard(std::move(contact));
}

contracts::Async<std::string> JmapProvider::export_vcard(RemoteRef contact) {
    auto self = shared_from_this();
    if (auto ok = check_dav(contact); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    std::string accept = written_card_accept(contact.remote_id);
    // A revision in the reference becomes the expected ETag, so a contact changed since then ends
    // in an error instead of newer text; without one, whatever is stored is returned.
    auto fetched = co_await dav::fetch(*connection, contact.remote_id, contact.remote_rev, std::move(accept));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The UID itself is not used; the parse only keeps text that the parser refuses from being
    // handed out.
    if (auto uid = contact_uid(fetched->first); !uid) co_return std::unexpected(std::move(uid.error()));
    co_return std::move(fetched->first);
}

contracts::Async<RemoteRef> JmapProvider::upsert_contact(RemoteRef book, std::string vcard,
                                                         std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    if (auto ok = check_dav(book); !ok) co_return std::unexpected(ok.error());
    if (existing)
        if (auto ok = check_dav(*existing); !ok) co_return std::unexpected(ok.error());
    auto uid = contact_uid(vcard);
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // This and the UID above are derived first, because the put call moves the text away.
    std::string accept = dav::card_accept(vcard);
    auto written = co_await dav::put(*connection, book.remote_id, std::move(*uid), std::move(vcard),
                                     std::move(existing), false);
    if (!written) co_return std::unexpected(std::move(written.error()));
    {
        // Taken after the last await, so the mutex is not held across a suspension. The key is the
        // href put returned, the same string the caller gets as remote_id and brings back to
        // export_vcard.
        std::lock_guard lock(dav_indexes_mutex_);
        // A rewrite without a recognised version removes the old entry, so a later read does not
        // ask for the former version. At max_resources entries the map stops growing: known hrefs
        // are still updated, new ones are read without an Accept header.
        if (accept.empty())
            written_cards_.erase(written->first);
        else if (written_cards_.size() < dav::max_resources || written_cards_.contains(written->first))
            written_cards_[written->first] = std::move(accept);
    }
    co_return RemoteRef{account_id_, std::move(written->first), std::move(written->second)};
}

// The reference must carry a usable revision: delete_resource sends it as If-Match and returns an
// error without one.
contracts::Async<void> JmapProvider::delete_contact(RemoteRef contact) {
    auto self = shared_from_this();
    if (auto ok = check_dav(contact); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return co_await dav::delete_resource(*connection, std::move(contact), false);
}

contracts::Async<std::vector<contracts::DirectoryEntry>> JmapProvider::directory_search(std::string,
                                                                                        std::uint32_t) {
    co_return std::unexpected(ProviderError::unsupported("DAV directory search"));
}

// The card's own UID must equal the one the caller expects, which is checked before any request is
// sent. Only then does import_by_uid look for it in the collection.
contracts::Async<contracts::ImportOutcome> JmapProvider::import_vcard(RemoteRef book, std::string vcard,
                                                                      std::string expected_uid) {
    auto self = shared_from_this();
    auto uid = contact_uid(vcard);
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    if (*uid != expected_uid) co_return std::unexpected(protocol("Contact UID mismatch"));
    co_return co_await import_by_uid(std::move(book), std::move(vcard), std::move(*uid), false);
}

// Tasks.

contracts::Async<std::vector<contracts::RemoteTaskList>> JmapProvider::list_task_lists() {
    auto self = shared_from_this();
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto found = co_await dav::collections(*connection);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<contracts::RemoteTaskList> lists;
    for (auto& c : *found) {
        if (!c.task_list) continue;
        lists.push_back(
            contracts::RemoteTaskList{.remote = RemoteRef{account_id_, std::move(c.href), std::nullopt},
                                      .name = std::move(c.name),
                                      .colour = std::nullopt,
                                      .can_write = c.writable});
    }
    co_return lists;
}

contracts::Async<contracts::TaskChanges> JmapProvider::sync_tasks(RemoteRef list,
                                                                  std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    if (auto ok = check_dav(list); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto listed = co_await dav::sync_collection(*connection, list.remote_id, std::move(checkpoint), true);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    contracts::TaskChanges changes;
    for (auto& resource : listed->resources) {
        // RemoteTask carries no separate UID, so the parse serves here only to turn text the
        // parser refuses into an error.
        if (auto uid = task_uid(resource.text); !uid) co_return std::unexpected(std::move(uid.error()));
        const bool created = listed->created.contains(resource.href);
        contracts::RemoteTask task{RemoteRef{account_id_, std::move(resource.href), std::move(resource.etag)},
                                   std::move(resource.text)};
        (created ? changes.created : changes.updated).push_back(std::move(task));
    }
    changes.removed = std::move(listed->removed);
    changes.checkpoint = std::move(listed->checkpoint);
    co_return changes;
}

contracts::Async<std::string> JmapProvider::export_vtodo(RemoteRef task) {
    auto self = shared_from_this();
    if (auto ok = check_dav(task); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto fetched = co_await dav::fetch(*connection, task.remote_id, task.remote_rev);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (auto uid = task_uid(fetched->first); !uid) co_return std::unexpected(std::move(uid.error()));
    co_return std::move(fetched->first);
}

// Works like upsert_contact with the task parser, but records no version for later reads.
contracts::Async<RemoteRef> JmapProvider::upsert_task(RemoteRef list, std::string vtodo,
                                                      std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    if (auto ok = check_dav(list); !ok) co_return std::unexpected(ok.error());
    if (existing)
        if (auto ok = check_dav(*existing); !ok) co_return std::unexpected(ok.error());
    auto uid = task_uid(vtodo);
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto written = co_await dav::put(*connection, list.remote_id, std::move(*uid), std::move(vtodo),
                                     std::move(existing), true);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return RemoteRef{account_id_, std::move(written->first), std::move(written->second)};
}

contracts::Async<void> JmapProvider::delete_task(RemoteRef task) {
    auto self = shared_from_this();
    if (auto ok = check_dav(task); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return co_await dav::delete_resource(*connection, std::move(task), true);
}

// There is no expected UID to compare with, so the UID found in the text alone decides whether the
// task counts as already present.
contracts::Async<contracts::ImportOutcome> JmapProvider::import_vtodo(RemoteRef list, std::string vtodo) {
    auto self = shared_from_this();
    auto uid = task_uid(vtodo);
    if (!uid) co_return std::unexpected(std::move(uid.error()));
    co_return co_await import_by_uid(std::move(list), std::move(vtodo), std::move(*uid), true);
}

namespace {

// The index brought up to date: from the changes since its token when the server can give them,
// else with a listing against what it last listed. The token is taken before that listing, so a
// change made while it runs is seen (again) the next time; seeing a change twice costs nothing.
asio::awaitable<std::expected<void, ProviderError>> bring_up_to_date(dav::UidIndex& index,
                                                                     const dav::ConnectionRef& connection,
                                                                     const std::string& collection,
                                                                     bool tasks) {
    // Both parts are needed: the token says where the server's changes start, and the ETags show
    // which of those changes are already known.
    if (index.listed && index.token) {
        auto delta = co_await dav::changes_since(connection, collection, *index.token);
        if (!delta) co_return std::unexpected(std::move(delta.error()));
        if (*delta) {
            std::uint64_t fetched = 0;
            for (const auto& href : (*delta)->removed) {
                index.forget(href);
                index.listed->etags.erase(href);
            }
            for (const auto& [href, etag] : (*delta)->changed) {
                auto known = index.listed->etags.find(href);
                if (known != index.listed->etags.end() && known->second == etag) continue;  // our own write
                auto resource = co_await dav::fetch(connection, href, etag);
                if (!resource) co_return std::unexpected(std::move(resource.error()));
                fetched += resource->first.size();
                if (fetched > dav::max_sync_bytes)
                    co_return std::unexpected(protocol("DAV synchronization exceeds 64 MiB"));
                // The ETag is noted whether or not the text parses, so a refused resource is
                // skipped until its ETag changes.
                index.listed->etags[href] = etag;
                if (index.listed->etags.size() > dav::max_resources)
                    co_return std::unexpected(protocol("Duplicate or excessive DAV resources"));
                // Dropped before being added again because the resource may now carry another UID.
                // If a.ics changes from U1 to U2, remember() alone would leave U1 pointing at
                // a.ics, and an import of U1 would be reported as already present.
                index.forget(href);
                // A resource another client wrote that our parser refuses holds no UID we could match.
                if (auto found = uid_of(resource->first, tasks)) index.remember(href, *found);
            }
            // Moved forward only after each change has been applied. If an earlier step returns an
            // error the index is half updated, and import_by_uid resets it.
            index.token = std::move((*delta)->token);
            co_return std::expected<void, ProviderError>{};
        }
    }

    // An empty token is accepted: the next update then comes here again and, thanks to `listed`,
    // still reads only new and changed resources.
    auto token = co_await dav::sync_token(connection, collection);
    if (!token) co_return std::unexpected(std::move(token.error()));
    // With no earlier listing this reads the whole collection. The index itself stays untouched
    // until the call has succeeded.
    auto listing = co_await dav::list_collection(connection, collection, index.listed, tasks);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    for (const auto& href : listing->changes.removed)
        index.forget(href);
    for (const auto& resource : listing->changes.resources) {
        index.forget(resource.href);
        if (auto found = uid_of(resource.text, tasks)) index.remember(resource.href, *found);
    }
    index.listed = dav::Checkpoint{collection, std::move(listing->etags)};
    index.token = std::move(*token);
    co_return std::expected<void, ProviderError>{};
}

}  // namespace

// Import by UID: the collection's index is brought up to date (only new and changed resources are
// read), the UID looked up, and the item written only when no resource carries it. The index's lock
// serialises the imports into one collection, so two imports of one UID cannot both find it absent.
contracts::Async<contracts::ImportOutcome> JmapProvider::import_by_uid(RemoteRef collection, std::string text,
                                                                       std::string uid, bool tasks) {
    auto self = shared_from_this();
    if (auto ok = check_dav(collection); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto index = uid_index(collection.remote_id, tasks);
    auto held = co_await index->lock.lock();
    if (!held) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    // The weak pointer yields null once its connection is gone, which differs from the live one,
    // so a new connection starts with an empty index. It also keeps the index from holding an old
    // connection alive.
    if (index->connection.lock() != *connection) {
        index->reset();
        index->connection = *connection;
    }

    auto current = co_await bring_up_to_date(*index, *connection, collection.remote_id, tasks);
    if (!current) {
        index->reset();
        co_return std::unexpected(std::move(current.error()));
    }

    if (auto present = index->href_by_uid.find(uid); present != index->href_by_uid.end()) {
        const std::string& href = present->second;
        co_return contracts::ImportOutcome{contracts::ImportKind::AlreadyPresent,
                                           RemoteRef{account_id_, href, index->listed->etags.at(href)}};
    }

    std::expected<RemoteRef, ProviderError> stored = std::unexpected(ProviderError::conflict());
    // The index stays locked through the write. Passing no existing reference makes put create the
    // resource under If-None-Match, so a resource another client has meanwhile stored at the same
    // URL is not overwritten.
    if (tasks) {
        stored = co_await upsert_task(collection, std::move(text), std::nullopt);
    } else {
        stored = co_await upsert_contact(collection, std::move(text), std::nullopt);
    }
    if (!stored) {
        // After a failed write it is not known whether the server stored the item, so the index is
        // dropped.
        index->reset();
        co_return std::unexpected(std::move(stored.error()));
    }
    // Records our own write with its ETag, so the next delta or listing that reports this href
    // with the same ETag does not read the resource back.
    index->listed->etags[stored->remote_id] = stored->remote_rev.value_or(std::string());
    index->forget(stored->remote_id);
    index->remember(stored->remote_id, uid);
    co_return contracts::ImportOutcome{contracts::ImportKind::Imported, std::move(*stored)};
}

}  // namespace quorvane::jmap
