/*
 * Lists what can be migrated between two accounts: the source's collections, and the destination's
 * writable collections that can receive them. The two accounts are first checked for being
 * distinct, then mail, calendars, contacts and tasks are handled one after another, and a kind is
 * listed when both sides serve it. The groups share one catalog that grows as the listings answer,
 * and a last pass removes collections without a possible destination. The first failing listing
 * ends the build with its error, so a caller never gets a partial catalog.
 */
#include "quorvane/migration/catalog.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/contracts/calendar_provider.hpp"
#include "quorvane/contracts/contacts_provider.hpp"
#include "quorvane/contracts/mail_provider.hpp"
#include "quorvane/contracts/task_provider.hpp"
#include "quorvane/migration/plan.hpp"

namespace quorvane::migration::catalog {

namespace {

using model::Catalog;
using model::Collection;
using model::DataKind;
using model::Destination;

// Keys are plain concatenation: the remote id exactly as the provider gave it, so that a selection
// names the very collection that was listed.
std::string key_of(DataKind kind, const std::string& remote_id) {
    // The kind comes first so that the same remote id under two kinds, say a calendar and a task
    // list, still gives two different keys.
    return std::string(model::wire_name(kind)) + ":" + remote_id;
}

// Folder and target start empty: build fills the folder for mail, and no target is set while the
// catalog is built.
Collection collection_of(DataKind kind, const contracts::RemoteRef& remote, std::string name) {
    return Collection{.key = key_of(kind, remote.remote_id),
                      .kind = kind,
                      .remote = remote,
                      .name = std::move(name),
                      .folder = std::nullopt,
                      .target = std::nullopt};
}

// Appends the source's collections of one kind and the destination's writable ones; `Entry` is the
// record a listing answers, `writable` reads its write-permission flag.
template <class Entry, class Writable>
void add_group(Catalog& catalog, DataKind kind, const std::vector<Entry>& source,
               const std::vector<Entry>& destination, Writable writable) {
    // The source's write flag is not consulted, because a read-only source collection can still be
    // copied from.
    for (const auto& entry : source)
        catalog.collections.push_back(collection_of(kind, entry.remote, entry.name));
    for (const auto& entry : destination) {
        if (writable(entry)) catalog.destinations.push_back(Destination{kind, entry.remote, entry.name});
    }
}

}  // namespace

// Both providers must be non-null, since their capabilities are read without a check.
asio::awaitable<std::expected<Catalog, Error>> build(std::shared_ptr<contracts::Provider> source,
                                                     std::shared_ptr<contracts::Provider> destination) {
    // The pointers are passed as copies, not moved, because both providers are still needed for
    // the listings below. Running this first means that no collection is listed for a pair that
    // shares a mailbox.
    auto distinct = co_await check_distinct_mailboxes(source, destination);
    if (!distinct) co_return std::unexpected(distinct.error());

    const auto source_caps = co_await source->capabilities();
    const auto destination_caps = co_await destination->capabilities();
    Catalog catalog;

    // Mail: the destination's folders are not listed; the engine maps or creates them.
    auto* source_mail = source_caps.mail ? source->mail() : nullptr;
    // The capability flag is read before the view is asked for, and a missing flag and a null view
    // both end as a null pointer. The one test that follows therefore covers both cases, and the
    // other kinds repeat the pattern.
    auto* destination_mail = destination_caps.mail ? destination->mail() : nullptr;
    if (source_mail && destination_mail) {
        auto folders = co_await source_mail->list_folders();
        if (!folders) co_return std::unexpected(content(folders.error()));
        for (auto& folder : *folders) {
            // The reference and full path are copied out here, before the next line moves the
            // folder into the collection; swapping the two steps would read a moved-from folder.
            auto collection = collection_of(DataKind::Mail, folder.remote, folder.full_path);
            collection.folder = std::move(folder);
            catalog.collections.push_back(std::move(collection));
        }
    }

    auto* source_calendar = source_caps.calendar ? source->calendar() : nullptr;
    auto* destination_calendar = destination_caps.calendar ? destination->calendar() : nullptr;
    if (source_calendar && destination_calendar) {
        auto from = co_await source_calendar->list_calendars();
        if (!from) co_return std::unexpected(content(from.error()));
        // The destination is asked after the source has answered, and nothing is added until both
        // lists are in hand.
        auto to = co_await destination_calendar->list_calendars();
        if (!to) co_return std::unexpected(content(to.error()));
        add_group(catalog, DataKind::Calendar, *from, *to, [](const auto& c) { return c.writable; });
    }

    auto* source_contacts = source_caps.contacts ? source->contacts() : nullptr;
    auto* destination_contacts = destination_caps.contacts ? destination->contacts() : nullptr;
    if (source_contacts && destination_contacts) {
        auto from = co_await source_contacts->list_addressbooks();
        if (!from) co_return std::unexpected(content(from.error()));
        auto to = co_await destination_contacts->list_addressbooks();
        if (!to) co_return std::unexpected(content(to.error()));
        add_group(catalog, DataKind::Contacts, *from, *to, [](const auto& b) { return b.can_write; });
    }

    auto* source_tasks = source_caps.tasks ? source->tasks() : nullptr;
    auto* destination_tasks = destination_caps.tasks ? destination->tasks() : nullptr;
    if (source_tasks && destination_tasks) {
        auto from = co_await source_tasks->list_task_lists();
        if (!from) co_return std::unexpected(content(from.error()));
        auto to = co_await destination_tasks->list_task_lists();
        if (!to) co_return std::unexpected(content(to.error()));
        add_group(catalog, DataKind::Tasks, *from, *to, [](const auto& l) { return l.can_write; });
    }

    // A calendar, address book or task list with nowhere to go is not offered at all.
    std::erase_if(catalog.collections, [&](const Collection& collection) {
        // Mail is exempt because its destination folders are never entered in the destinations, so
        // the test would drop every folder. For example, three source calendars facing one
        // read-only destination calendar were all added above, find no Calendar destination here,
        // and are removed.
        return collection.kind != DataKind::Mail &&
               std::none_of(catalog.destinations.begin(), catalog.destinations.end(),
                            [&](const Destination& d) { return d.kind == collection.kind; });
    });
    co_return catalog;
}

}  // namespace quorvane::migration::catalog
