// One inventory page of one selected collection: map the mail folder to the destination the first
// time, then record one page of the source's identities (or the whole calendar, address book or
// task list, payload included) in one journal operation.
#include "quorvane/migration/engine.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/contracts/remote_records.hpp"
#include "quorvane/ical/task.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::migration::engine {

namespace {

using contracts::RemoteFolder;
using contracts::RemoteRef;
using journal::PendingItem;
using model::DataKind;

constexpr std::string_view did_not_advance = "Source inventory did not advance";
constexpr std::string_view cyclic = "Source folder hierarchy is cyclic or too deep";

bool same_parent(const std::optional<RemoteRef>& a, const std::optional<RemoteRef>& b) {
    if (!a || !b) return !a && !b;
    return contracts::same_remote_object(*a, *b);
}

// Everything a calendar can hold: the listing is asked for all events, whenever they fall.
contracts::DateRange all_time() {
    constexpr std::int64_t year_one = -62135596800;  // 0001-01-01T00:00:00Z
    return contracts::DateRange{.start = *text::Instant::from_unix(year_one),
                                .end = *text::Instant::from_unix(text::Instant::max_unix_seconds)};
}

// Whether a run between the same accounts fills `folder` from a source folder other than `source`.
bool filled_from_elsewhere(const RemoteRef& folder, const RemoteRef& source,
                           const std::vector<journal::MappedFolder>& mapped) {
    return std::ranges::any_of(mapped, [&](const journal::MappedFolder& m) {
        return contracts::same_remote_object(m.target, folder) &&
               !contracts::same_remote_object(m.source, source);
    });
}

// The name of the `n`th destination folder tried for a source folder: its own name first, then
// "Name (2)", "Name (3)", ...
std::string numbered(const std::string& name, std::size_t n) {
    return n == 1 ? name : name + " (" + std::to_string(n) + ")";
}

PendingItem item_of(DataKind kind, RemoteRef source, std::optional<std::string> text = std::nullopt,
                    std::optional<std::string> uid = std::nullopt) {
    std::optional<contracts::SharedBytes> payload;
    if (text) payload.emplace(std::move(*text));
    std::string key = std::string(model::wire_name(kind)) + ":" + source.remote_id;
    return PendingItem{.key = std::move(key),
                       .kind = kind,
                       .source = std::move(source),
                       .payload = std::move(payload),
                       .meta = std::nullopt,
                       .uid = std::move(uid),
                       .target = std::nullopt};
}

struct Page {
    std::vector<PendingItem> items;
    std::optional<std::string> next;
};

// Items the source's reader refused while listing are recorded all the same, without a payload:
// the copy step reads each on its own, and the refusal fails that item alone. Failing the listing
// instead would hold the whole run in a wait for a server that answers fine.
void add_refused(Page& page, DataKind kind, std::vector<contracts::RefusedItem>& refused) {
    for (auto& item : refused)
        page.items.push_back(item_of(kind, std::move(item.remote)));
}

asio::awaitable<std::expected<Page, Error>> read_page(const model::Collection& collection,
                                                      const std::optional<std::string>& cursor,
                                                      EngineContext& context) {
    Page page;
    auto failed = [](contracts::ProviderError error) {
        return std::unexpected(provider_step(std::move(error), side::source, operation::inventory));
    };
    switch (collection.kind) {
        case DataKind::Mail: {
            auto* mail = context.source->mail();
            if (!mail) co_return std::unexpected(invalid("Mail source unavailable"));
            auto listed = co_await mail->migration_page(collection.remote, cursor);
            if (!listed) co_return failed(std::move(listed.error()));
            // A source that ignores the page size or hands back the cursor it was given would make
            // the inventory loop forever.
            if (listed->entries.size() > max_page_entries)
                co_return std::unexpected(invalid(did_not_advance));
            if (listed->next && cursor && *listed->next == *cursor)
                co_return std::unexpected(invalid(did_not_advance));
            for (auto& entry : listed->entries)
                page.items.push_back(item_of(DataKind::Mail, std::move(entry)));
            page.next = std::move(listed->next);
            break;
        }
        case DataKind::Calendar: {
            auto* calendar = context.source->calendar();
            if (!calendar) co_return std::unexpected(invalid("Calendar source unavailable"));
            auto changes = co_await calendar->sync_calendar(collection.remote, std::nullopt, all_time());
            if (!changes) co_return failed(std::move(changes.error()));
            for (auto* list : {&changes->created, &changes->updated}) {
                for (auto& event : *list)
                    page.items.push_back(item_of(DataKind::Calendar, std::move(event.remote),
                                                 std::move(event.ical), std::move(event.uid)));
            }
            add_refused(page, DataKind::Calendar, changes->refused);
            break;
        }
        case DataKind::Contacts: {
            auto* contacts = context.source->contacts();
            if (!contacts) co_return std::unexpected(invalid("Contact source unavailable"));
            auto changes = co_await contacts->sync_addressbook(collection.remote, std::nullopt);
            if (!changes) co_return failed(std::move(changes.error()));
            for (auto* list : {&changes->created, &changes->updated}) {
                for (auto& contact : *list)
                    page.items.push_back(item_of(DataKind::Contacts, std::move(contact.remote),
                                                 std::move(contact.vcard), std::move(contact.uid)));
            }
            add_refused(page, DataKind::Contacts, changes->refused);
            break;
        }
        case DataKind::Tasks: {
            auto* tasks = context.source->tasks();
            if (!tasks) co_return std::unexpected(invalid("Task source unavailable"));
            auto changes = co_await tasks->sync_tasks(collection.remote, std::nullopt);
            if (!changes) co_return failed(std::move(changes.error()));
            for (auto* list : {&changes->created, &changes->updated}) {
                for (auto& task : *list) {
                    // One unreadable task stops its list until the source changes: recording the
                    // others would mark the list done and lose that task for good.
                    auto parsed = ical::task::parse_task(task.vtodo);
                    if (!parsed) co_return std::unexpected(content(std::move(parsed.error())));
                    page.items.push_back(item_of(DataKind::Tasks, std::move(task.remote),
                                                 std::move(task.vtodo), std::move(parsed->uid)));
                }
            }
            add_refused(page, DataKind::Tasks, changes->refused);
            break;
        }
    }
    co_return page;
}

}  // namespace

// The destination folder for a selected source folder: the source's chain of ancestors is walked
// down from the top and each level found (by role, else by name under the same parent) or created
// at the destination. Folders created here are found again by name if the mapping is repeated.
// Two source folders of different paths never fill one destination folder, unless both have its
// role: a folder found by name that a run already fills from another source folder is passed over
// for the next free numbered name, so that "Sent/2019" and "Sent Items/2019" stay apart.
asio::awaitable<std::expected<RemoteRef, Error>> map_folder(const model::Collection& collection,
                                                            EngineContext& context, const Plan& plan) {
    auto* source = context.source->mail();
    if (!source) co_return std::unexpected(invalid("Mail source unavailable"));
    auto* destination = context.destination->mail();
    if (!destination) co_return std::unexpected(invalid("Mail destination unavailable"));

    auto source_folders = co_await source->list_folders();
    if (!source_folders)
        co_return std::unexpected(
            provider_step(std::move(source_folders.error()), side::source, operation::folder_mapping));

    std::vector<const RemoteFolder*> chain;
    std::set<std::string, std::less<>> visited;
    std::string id = collection.remote.remote_id;
    for (;;) {
        if (visited.contains(id) || chain.size() > max_folder_ancestors)
            co_return std::unexpected(invalid(cyclic));
        visited.insert(id);
        const RemoteFolder* found = nullptr;
        for (const auto& folder : *source_folders) {
            if (folder.remote.remote_id == id) {
                found = &folder;
                break;
            }
        }
        if (!found) co_return std::unexpected(invalid(source_folder_disappeared));
        chain.push_back(found);
        if (!found->parent) break;
        id = found->parent->remote_id;
    }

    auto destination_folders = co_await destination->list_folders();
    if (!destination_folders)
        co_return std::unexpected(provider_step(std::move(destination_folders.error()), side::destination,
                                                operation::folder_mapping));
    std::vector<RemoteFolder> folders = std::move(*destination_folders);
    auto mapped = co_await journal::mapped_folders(context.journal, plan.source, plan.target);
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));

    std::optional<RemoteRef> parent;
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
        const RemoteFolder& wanted = **level;
        std::optional<RemoteRef> chosen;
        // A role (Inbox, Sent, ...) identifies the folder whatever each server calls it.
        if (wanted.role) {
            for (const auto& folder : folders) {
                if (folder.role == wanted.role) {
                    chosen = folder.remote;
                    break;
                }
            }
        }
        // Each try either takes a folder, creates one, or passes over a folder filled from
        // elsewhere, so one more try than there are folders always ends.
        for (std::size_t n = 1; !chosen && n <= folders.size() + 1; ++n) {
            const std::string name = numbered(wanted.name, n);
            const auto same = std::ranges::find_if(folders, [&](const RemoteFolder& folder) {
                return folder.name == name && same_parent(folder.parent, parent);
            });
            if (same != folders.end()) {
                if (!filled_from_elsewhere(same->remote, wanted.remote, *mapped)) chosen = same->remote;
                continue;
            }
            auto created = co_await destination->create_folder(parent, name);
            if (!created)
                co_return std::unexpected(
                    provider_step(std::move(created.error()), side::destination, operation::folder_mapping));
            chosen = created->remote;
            folders.push_back(std::move(*created));
        }
        if (!chosen) co_return std::unexpected(invalid("Missing destination folder"));
        parent = std::move(chosen);
    }
    if (!parent) co_return std::unexpected(invalid("Missing destination folder"));
    co_return std::move(*parent);
}

asio::awaitable<std::expected<void, Error>> inventory_step(model::Collection collection,
                                                           std::optional<std::string> cursor,
                                                           EngineContext& context, std::string run,
                                                           const Plan& plan) {
    if (collection.remote.account_id != plan.source)
        co_return std::unexpected(invalid("Invalid source account reference"));
    if (collection.kind == DataKind::Mail && !collection.target) {
        auto mapped = co_await map_folder(collection, context, plan);
        if (!mapped) co_return std::unexpected(std::move(mapped.error()));
        collection.target = std::move(*mapped);
        auto stored = co_await journal::update_collection(context.journal, run, collection);
        if (!stored) co_return stored;
    }
    auto page = co_await read_page(collection, cursor, context);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const auto& item : page->items) {
        if (item.source.account_id != plan.source || item.source.remote_id.empty())
            co_return std::unexpected(invalid("Source returned an invalid migration identity"));
    }
    co_return co_await journal::record_page(context.journal, std::move(run), std::move(collection),
                                            std::move(page->items), std::move(page->next));
}

}  // namespace quorvane::migration::engine
