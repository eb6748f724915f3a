// The fake's calendar, contacts and tasks services: collections of text items that synchronise
// from checkpoints and import idempotently by UID.
#include <algorithm>

#include "describe.hpp"
#include "quorvane/testing/fake_provider.hpp"

namespace quorvane::testing {

using namespace contracts;
using detail::arguments;
using detail::Content;

namespace {

// The UID property of iCalendar or vCard text, unfolded lines only; empty when there is none.
std::string uid_of(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("UID:")) return std::string(line.substr(4));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

FakeProvider::Collection* FakeProvider::find_collection(CollectionKind kind, std::string_view id) {
    auto& group = kind == CollectionKind::Calendar      ? calendars_
                  : kind == CollectionKind::AddressBook ? books_
                                                        : lists_;
    auto found = std::ranges::find(group, id, &Collection::id);
    return found == group.end() ? nullptr : &*found;
}

std::pair<FakeProvider::Collection*, FakeProvider::StoredItem*> FakeProvider::find_item(CollectionKind kind,
                                                                                        std::string_view id) {
    auto& group = kind == CollectionKind::Calendar      ? calendars_
                  : kind == CollectionKind::AddressBook ? books_
                                                        : lists_;
    for (auto& collection : group) {
        for (auto& stored : collection.items) {
            if (stored.item.id == id) return {&collection, &stored};
        }
    }
    return {nullptr, nullptr};
}

RemoteRef FakeProvider::item_ref(const StoredItem& stored) const {
    auto r = ref(stored.item.id);
    r.remote_rev = "r" + std::to_string(stored.changed);
    return r;
}

RemoteRef FakeProvider::insert_item(Collection& collection, std::string id, std::string uid,
                                    std::string text) {
    const auto change = ++change_;
    std::erase_if(collection.removed, [&](const Tombstone& t) { return t.id == id; });
    collection.items.push_back(
        StoredItem{.item = FakeItem{.id = std::move(id), .uid = std::move(uid), .text = std::move(text)},
                   .created = change,
                   .changed = change});
    return item_ref(collection.items.back());
}

bool FakeProvider::remove_collection(std::string id) {
    std::lock_guard lock(mutex_);
    bool removed = false;
    for (auto* group : {&calendars_, &books_, &lists_})
        removed = std::erase_if(*group, [&](const Collection& c) { return c.id == id; }) > 0 || removed;
    return removed;
}

RemoteRef FakeProvider::add_calendar(std::string id, std::string name, bool writable) {
    std::lock_guard lock(mutex_);
    calendars_.push_back(Collection{.id = id, .name = std::move(name), .writable = writable});
    return ref(std::move(id));
}

RemoteRef FakeProvider::add_address_book(std::string id, std::string name, bool writable) {
    std::lock_guard lock(mutex_);
    books_.push_back(Collection{.id = id, .name = std::move(name), .writable = writable});
    return ref(std::move(id));
}

RemoteRef FakeProvider::add_task_list(std::string id, std::string name, bool writable) {
    std::lock_guard lock(mutex_);
    lists_.push_back(Collection{.id = id, .name = std::move(name), .writable = writable});
    return ref(std::move(id));
}

RemoteRef FakeProvider::add_event(std::string calendar, std::string id, std::string ical) {
    std::lock_guard lock(mutex_);
    auto* c = find_collection(CollectionKind::Calendar, calendar);
    if (!c) c = &calendars_.emplace_back(Collection{.id = calendar, .name = calendar});
    auto uid = uid_of(ical);
    return insert_item(*c, std::move(id), std::move(uid), std::move(ical));
}

RemoteRef FakeProvider::add_contact(std::string book, std::string id, std::string vcard) {
    auto uid = uid_of(vcard);
    return add_contact(std::move(book), std::move(id), std::move(vcard), std::move(uid));
}

RemoteRef FakeProvider::add_contact(std::string book, std::string id, std::string vcard, std::string uid) {
    std::lock_guard lock(mutex_);
    auto* c = find_collection(CollectionKind::AddressBook, book);
    if (!c) c = &books_.emplace_back(Collection{.id = book, .name = book});
    return insert_item(*c, std::move(id), std::move(uid), std::move(vcard));
}

RemoteRef FakeProvider::add_task(std::string list, std::string id, std::string vtodo) {
    std::lock_guard lock(mutex_);
    auto* c = find_collection(CollectionKind::TaskList, list);
    if (!c) c = &lists_.emplace_back(Collection{.id = list, .name = list});
    auto uid = uid_of(vtodo);
    return insert_item(*c, std::move(id), std::move(uid), std::move(vtodo));
}

void FakeProvider::set_directory(std::vector<DirectoryEntry> entries) {
    std::lock_guard lock(mutex_);
    directory_ = std::move(entries);
}

std::optional<FakeItem> FakeProvider::item(std::string id) const {
    std::lock_guard lock(mutex_);
    auto* self = const_cast<FakeProvider*>(this);
    for (auto kind : {CollectionKind::Calendar, CollectionKind::AddressBook, CollectionKind::TaskList}) {
        if (auto [collection, stored] = self->find_item(kind, id); collection) return stored->item;
    }
    return std::nullopt;
}

template <class Item>
std::expected<CollectionChanges<Item>, ProviderError> FakeProvider::sync_collection(
    CollectionKind kind, const RemoteRef& collection, const std::optional<std::string>& checkpoint) {
    std::lock_guard lock(mutex_);
    const auto since = read_token(checkpoint, "checkpoint", collection.remote_id);
    if (!since) return std::unexpected(since.error());
    auto* found = find_collection(kind, collection.remote_id);
    if (!found) return std::unexpected(ProviderError::not_found());
    struct Change {
        std::uint64_t at;
        const StoredItem* item;
        const Tombstone* removed;
    };
    std::vector<Change> changes;
    for (const auto& i : found->items) {
        if (i.changed > *since) changes.push_back({i.changed, &i, nullptr});
    }
    if (checkpoint) {
        for (const auto& t : found->removed) {
            if (t.removed > *since) changes.push_back({t.removed, nullptr, &t});
        }
    }
    std::ranges::sort(changes, {}, &Change::at);
    if (options_.sync_page_size > 0 && changes.size() > options_.sync_page_size)
        changes.resize(options_.sync_page_size);
    CollectionChanges<Item> out;
    for (const auto& c : changes) {
        if (c.removed) {
            out.removed.push_back(c.removed->id);
            continue;
        }
        Item item{.remote = item_ref(*c.item)};
        if constexpr (std::is_same_v<Item, RemoteEvent>) {
            item.uid = c.item->item.uid;
            item.ical = c.item->item.text;
        } else if constexpr (std::is_same_v<Item, RemoteContact>) {
            item.uid = c.item->item.uid;
            item.vcard = c.item->item.text;
        } else {
            item.vtodo = c.item->item.text;
        }
        (c.item->created > *since ? out.created : out.updated).push_back(std::move(item));
    }
    const auto last =
        options_.sync_page_size > 0 && !changes.empty() ? changes.back().at : std::max(change_, *since);
    out.checkpoint = token("checkpoint", collection.remote_id, last);
    return out;
}

std::expected<std::string, ProviderError> FakeProvider::item_text(CollectionKind kind, const RemoteRef& r) {
    std::lock_guard lock(mutex_);
    auto [collection, stored] = find_item(kind, r.remote_id);
    if (!collection) return std::unexpected(ProviderError::not_found());
    count_received(stored->item.text.size());
    return stored->item.text;
}

std::expected<RemoteRef, ProviderError> FakeProvider::upsert_item(CollectionKind kind,
                                                                  const RemoteRef& collection,
                                                                  std::string text,
                                                                  const std::optional<RemoteRef>& existing) {
    std::lock_guard lock(mutex_);
    auto* found = find_collection(kind, collection.remote_id);
    if (!found) return std::unexpected(ProviderError::not_found());
    if (existing) {
        auto [owner, stored] = find_item(kind, existing->remote_id);
        if (!owner) return std::unexpected(ProviderError::not_found());
        // A stale revision means someone else changed the item since the caller read it.
        if (existing->remote_rev && *existing->remote_rev != *item_ref(*stored).remote_rev)
            return std::unexpected(ProviderError::conflict());
        stored->item.uid = uid_of(text);
        stored->item.text = std::move(text);
        stored->changed = ++change_;
        return item_ref(*stored);
    }
    auto uid = uid_of(text);
    return insert_item(*found, fresh_id("item"), std::move(uid), std::move(text));
}

std::expected<ImportOutcome, ProviderError> FakeProvider::import_item(CollectionKind kind,
                                                                      const RemoteRef& collection,
                                                                      std::string text, std::string uid) {
    std::lock_guard lock(mutex_);
    auto* found = find_collection(kind, collection.remote_id);
    if (!found) return std::unexpected(ProviderError::not_found());
    for (const auto& i : found->items) {
        // Without a UID only an identical text counts as the same item.
        if (uid.empty() ? i.item.text == text : i.item.uid == uid)
            return ImportOutcome{.kind = ImportKind::AlreadyPresent, .target = item_ref(i)};
    }
    auto target = insert_item(*found, fresh_id("imported"), std::move(uid), std::move(text));
    return ImportOutcome{.kind = ImportKind::Imported, .target = std::move(target)};
}

std::expected<void, ProviderError> FakeProvider::delete_item(CollectionKind kind, const RemoteRef& r) {
    std::lock_guard lock(mutex_);
    auto [collection, stored] = find_item(kind, r.remote_id);
    if (!collection) return std::unexpected(ProviderError::not_found());
    std::erase_if(collection->items, [&](const StoredItem& i) { return i.item.id == r.remote_id; });
    collection->removed.push_back(Tombstone{.id = r.remote_id, .removed = ++change_});
    return {};
}

// --- CalendarProvider ----------------------------------------------------------------------------

Async<std::vector<RemoteCalendar>> FakeProvider::list_calendars() {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteCalendar>>("list_calendars", "");
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    std::vector<RemoteCalendar> out;
    for (const auto& c : calendars_) {
        out.push_back(RemoteCalendar{.remote = ref(c.id),
                                     .name = c.name,
                                     .colour = "#3366cc",
                                     .is_default = out.empty(),
                                     .writable = c.writable});
    }
    co_return out;
}

Async<CalendarChanges> FakeProvider::sync_calendar(RemoteRef calendar, std::optional<std::string> checkpoint,
                                                   DateRange /*range*/) {
    auto self = shared_from_this();
    auto answer = co_await prelude<CalendarChanges>("sync_calendar", arguments(calendar, checkpoint),
                                                    check_account(options_.account, calendar));
    if (answer) co_return std::move(*answer);
    co_return sync_collection<RemoteEvent>(CollectionKind::Calendar, calendar, checkpoint);
}

Async<std::string> FakeProvider::fetch_event_ical(RemoteRef event) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::string>("fetch_event_ical", arguments(event),
                                                check_account(options_.account, event));
    if (answer) co_return std::move(*answer);
    co_return item_text(CollectionKind::Calendar, event);
}

Async<RemoteRef> FakeProvider::upsert_event(RemoteRef calendar, std::string ical,
                                            std::optional<RemoteRef> existing, bool notify) {
    auto self = shared_from_this();
    const Content content{ical.size()};
    auto answer = co_await prelude<RemoteRef>("upsert_event", arguments(calendar, content, existing, notify),
                                              check_account(options_.account, calendar, existing));
    if (answer) co_return std::move(*answer);
    co_return upsert_item(CollectionKind::Calendar, calendar, std::move(ical), existing);
}

Async<void> FakeProvider::delete_event(RemoteRef event, bool notify) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("delete_event", arguments(event, notify),
                                         check_account(options_.account, event));
    if (answer) co_return std::move(*answer);
    co_return delete_item(CollectionKind::Calendar, event);
}

Async<void> FakeProvider::respond(RemoteRef event, ParticipationStatus answer_status,
                                  std::optional<std::string> comment) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>(
        "respond", arguments(event, std::to_string(static_cast<int>(answer_status)), comment),
        check_account(options_.account, event));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    if (!find_item(CollectionKind::Calendar, event.remote_id).first)
        co_return std::unexpected(ProviderError::not_found());
    co_return std::expected<void, ProviderError>();
}

Async<std::vector<FreeBusy>> FakeProvider::freebusy(std::vector<std::string> attendees, DateRange /*range*/) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<FreeBusy>>("freebusy", arguments(attendees));
    if (answer) co_return std::move(*answer);
    std::vector<FreeBusy> out;
    for (auto& a : attendees)
        out.push_back(FreeBusy{.email = std::move(a)});
    co_return out;
}

Async<std::string> FakeProvider::export_ical(RemoteRef event) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::string>("export_ical", arguments(event),
                                                check_account(options_.account, event));
    if (answer) co_return std::move(*answer);
    co_return item_text(CollectionKind::Calendar, event);
}

Async<ImportOutcome> FakeProvider::import_ical(RemoteRef calendar, std::string ical,
                                               std::string expected_uid) {
    auto self = shared_from_this();
    const Content content{ical.size()};
    auto answer = co_await prelude<ImportOutcome>("import_ical", arguments(calendar, content, expected_uid),
                                                  check_account(options_.account, calendar));
    if (answer) co_return std::move(*answer);
    co_return import_item(CollectionKind::Calendar, calendar, std::move(ical), std::move(expected_uid));
}

Async<std::optional<RemoteRef>> FakeProvider::repair_imported_ical(RemoteRef event, std::string source_ical,
                                                                   RemoteRef calendar) {
    auto self = shared_from_this();
    const Content content{source_ical.size()};
    auto answer = co_await prelude<std::optional<RemoteRef>>(
        "repair_imported_ical", arguments(event, content, calendar),
        check_account(options_.account, event, calendar));
    if (answer) co_return std::move(*answer);
    co_return co_await CalendarProvider::repair_imported_ical(std::move(event), std::move(source_ical),
                                                              std::move(calendar));
}

// --- ContactsProvider ----------------------------------------------------------------------------

Async<std::vector<RemoteAddressBook>> FakeProvider::list_addressbooks() {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteAddressBook>>("list_addressbooks", "");
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    std::vector<RemoteAddressBook> out;
    for (const auto& c : books_) {
        out.push_back(RemoteAddressBook{
            .remote = ref(c.id), .name = c.name, .is_default = out.empty(), .can_write = c.writable});
    }
    co_return out;
}

Async<ContactChanges> FakeProvider::sync_addressbook(RemoteRef book, std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    auto answer = co_await prelude<ContactChanges>("sync_addressbook", arguments(book, checkpoint),
                                                   check_account(options_.account, book));
    if (answer) co_return std::move(*answer);
    co_return sync_collection<RemoteContact>(CollectionKind::AddressBook, book, checkpoint);
}

Async<std::string> FakeProvider::fetch_vcard(RemoteRef contact) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::string>("fetch_vcard", arguments(contact),
                                                check_account(options_.account, contact));
    if (answer) co_return std::move(*answer);
    co_return item_text(CollectionKind::AddressBook, contact);
}

Async<RemoteRef> FakeProvider::upsert_contact(RemoteRef book, std::string vcard,
                                              std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    const Content content{vcard.size()};
    auto answer = co_await prelude<RemoteRef>("upsert_contact", arguments(book, content, existing),
                                              check_account(options_.account, book, existing));
    if (answer) co_return std::move(*answer);
    co_return upsert_item(CollectionKind::AddressBook, book, std::move(vcard), existing);
}

Async<void> FakeProvider::delete_contact(RemoteRef contact) {
    auto self = shared_from_this();
    auto answer = co_await prelude<void>("delete_contact", arguments(contact),
                                         check_account(options_.account, contact));
    if (answer) co_return std::move(*answer);
    co_return delete_item(CollectionKind::AddressBook, contact);
}

Async<std::vector<DirectoryEntry>> FakeProvider::directory_search(std::string query, std::uint32_t limit) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<DirectoryEntry>>("directory_search", arguments(query, limit));
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    std::vector<DirectoryEntry> out;
    for (const auto& e : directory_) {
        if (out.size() >= limit) break;
        const bool by_email = std::ranges::any_of(
            e.emails, [&](const std::string& m) { return m.find(query) != std::string::npos; });
        if (e.name.find(query) != std::string::npos || by_email) out.push_back(e);
    }
    co_return out;
}

Async<std::string> FakeProvider::export_vcard(RemoteRef contact) {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::string>("export_vcard", arguments(contact),
                                                check_account(options_.account, contact));
    if (answer) co_return std::move(*answer);
    co_return item_text(CollectionKind::AddressBook, contact);
}

Async<ImportOutcome> FakeProvider::import_vcard(RemoteRef book, std::string vcard, std::string expected_uid) {
    auto self = shared_from_this();
    const Content content{vcard.size()};
    auto answer = co_await prelude<ImportOutcome>("import_vcard", arguments(book, content, expected_uid),
                                                  check_account(options_.account, book));
    if (answer) co_return std::move(*answer);
    co_return import_item(CollectionKind::AddressBook, book, std::move(vcard), std::move(expected_uid));
}

// --- TaskProvider --------------------------------------------------------------------------------

Async<std::vector<RemoteTaskList>> FakeProvider::list_task_lists() {
    auto self = shared_from_this();
    auto answer = co_await prelude<std::vector<RemoteTaskList>>("list_task_lists", "");
    if (answer) co_return std::move(*answer);
    std::lock_guard lock(mutex_);
    std::vector<RemoteTaskList> out;
    for (const auto& c : lists_)
        out.push_back(RemoteTaskList{.remote = ref(c.id), .name = c.name, .can_write = c.writable});
    co_return out;
}

Async<TaskChanges> FakeProvider::sync_tasks(RemoteRef list, std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    auto answer = co_await prelude<TaskChanges>("sync_tasks", arguments(list, checkpoint),
                                                check_account(options_.account, list));
    if (answer) co_return std::move(*answer);
    co_return sync_collection<RemoteTask>(CollectionKind::TaskList, list, checkpoint);
}

Async<std::string> FakeProvider::export_vtodo(RemoteRef task) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<std::string>("export_vtodo", arguments(task), check_account(options_.account, task));
    if (answer) co_return std::move(*answer);
    co_return item_text(CollectionKind::TaskList, task);
}

Async<ImportOutcome> FakeProvider::import_vtodo(RemoteRef list, std::string vtodo) {
    auto self = shared_from_this();
    const Content content{vtodo.size()};
    auto answer = co_await prelude<ImportOutcome>("import_vtodo", arguments(list, content),
                                                  check_account(options_.account, list));
    if (answer) co_return std::move(*answer);
    auto uid = uid_of(vtodo);
    co_return import_item(CollectionKind::TaskList, list, std::move(vtodo), std::move(uid));
}

Async<RemoteRef> FakeProvider::upsert_task(RemoteRef list, std::string vtodo,
                                           std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    const Content content{vtodo.size()};
    auto answer = co_await prelude<RemoteRef>("upsert_task", arguments(list, content, existing),
                                              check_account(options_.account, list, existing));
    if (answer) co_return std::move(*answer);
    co_return upsert_item(CollectionKind::TaskList, list, std::move(vtodo), existing);
}

Async<void> FakeProvider::delete_task(RemoteRef task) {
    auto self = shared_from_this();
    auto answer =
        co_await prelude<void>("delete_task", arguments(task), check_account(options_.account, task));
    if (answer) co_return std::move(*answer);
    co_return delete_item(CollectionKind::TaskList, task);
}

}  // namespace quorvane::testing
