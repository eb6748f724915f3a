// The tasks service of the provider: task lists, their Task items as VTODO text, and idempotent
// writes found again by the "Uid" property.

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>
#include <quorvane/ews/tasks.hpp>

#include <utility>

namespace quorvane::ews::provider {

using contracts::ImportKind;
using contracts::ImportOutcome;

Async<std::vector<contracts::RemoteTaskList>> EwsProvider::list_task_lists() {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto folders = co_await folders_of_class("IPF.Task");
    if (!folders) co_return std::unexpected(folders.error());
    std::vector<contracts::RemoteTaskList> lists;
    for (auto& folder : *folders)
        lists.push_back(contracts::RemoteTaskList{.remote = std::move(folder.remote),
                                                  .name = std::move(folder.name),
                                                  .colour = (*current)->colour,
                                                  .can_write = folder.writable});
    co_return lists;
}

Async<contracts::TaskChanges> EwsProvider::sync_tasks(RemoteRef list, std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    auto changes = co_await sync_items(list, std::move(checkpoint), std::nullopt);
    if (!changes) co_return std::unexpected(changes.error());
    contracts::TaskChanges result{
        .created = {}, .updated = {}, .removed = std::move(changes->deleted), .checkpoint = {}};
    for (auto& change : changes->upserts) {
        RemoteRef reference{
            .account_id = account_id_, .remote_id = change.id, .remote_rev = std::move(change.change_key)};
        auto text = co_await export_vtodo(reference);
        if (!text && std::holds_alternative<ProviderError::NotFound>(text.error().value())) {
            result.removed.push_back(std::move(change.id));
            continue;
        }
        if (!text) co_return std::unexpected(text.error());
        result.created.push_back(
            contracts::RemoteTask{.remote = std::move(reference), .vtodo = std::move(*text)});
    }
    result.checkpoint = std::move(changes->checkpoint);
    co_return result;
}

Async<std::string> EwsProvider::export_vtodo(RemoteRef task) {
    auto self = shared_from_this();
    if (auto own = check(task); !own) co_return std::unexpected(own.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto item = co_await get_item_with_properties(*current, task.remote_id, false);
    if (!item) co_return std::unexpected(item.error());
    co_return tasks::vtodo_from_item(*item);
}

Async<contracts::ImportOutcome> EwsProvider::import_vtodo(RemoteRef list, std::string vtodo) {
    auto self = shared_from_this();
    if (auto own = check(list); !own) co_return std::unexpected(own.error());
    auto task = ical::task::parse_task(vtodo);
    if (!task) co_return std::unexpected(task.error());
    // The text goes whole into the item's "Canonical" property, and every other text the write
    // sends is taken from it.
    if (auto ok = soap::storable(vtodo); !ok) co_return std::unexpected(ok.error());
    auto guard = co_await lock_writes();
    if (!guard) co_return std::unexpected(guard.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto found = co_await find_by_extended(*current, list.remote_id, extended("Uid"), task->uid);
    if (!found) co_return std::unexpected(found.error());
    if (!found->empty()) {
        auto present = reference(found->front());
        if (!present) co_return std::unexpected(present.error());
        co_return ImportOutcome{.kind = ImportKind::AlreadyPresent, .target = std::move(*present)};
    }
    auto made = co_await write_task(*current, std::move(list), std::move(vtodo), std::nullopt);
    if (!made) co_return std::unexpected(made.error());
    co_return ImportOutcome{.kind = ImportKind::Imported, .target = std::move(*made)};
}

Async<RemoteRef> EwsProvider::upsert_task(RemoteRef list, std::string vtodo,
                                          std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    if (auto own = check(list); !own) co_return std::unexpected(own.error());
    auto task = ical::task::parse_task(vtodo);
    if (!task) co_return std::unexpected(task.error());
    // The text goes whole into the item's "Canonical" property, and every other text the write
    // sends is taken from it.
    if (auto ok = soap::storable(vtodo); !ok) co_return std::unexpected(ok.error());
    auto guard = co_await lock_writes();
    if (!guard) co_return std::unexpected(guard.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    if (existing)
        co_return co_await write_task(*current, std::move(list), std::move(vtodo), std::move(existing));
    auto found = co_await find_by_extended(*current, list.remote_id, extended("Uid"), task->uid);
    if (!found) co_return std::unexpected(found.error());
    if (found->empty())
        co_return co_await write_task(*current, std::move(list), std::move(vtodo), std::nullopt);
    // The UID is there already: the answer when it holds this text, else updated to it.
    auto present = reference(found->front());
    if (!present) co_return std::unexpected(present.error());
    auto item = co_await get_item_with_properties(*current, present->remote_id, false);
    if (!item) co_return std::unexpected(item.error());
    if (holds_text(*item, vtodo)) co_return reference(*item);
    auto latest = reference(*item);
    if (!latest) co_return std::unexpected(latest.error());
    co_return co_await write_task(*current, std::move(list), std::move(vtodo), std::move(*latest));
}

Async<RemoteRef> EwsProvider::write_task(std::shared_ptr<const Session> session, RemoteRef list,
                                         std::string vtodo, std::optional<RemoteRef> existing) {
    auto self = shared_from_this();
    if (auto own = check(list); !own) co_return std::unexpected(own.error());
    auto task = ical::task::parse_task(vtodo);
    if (!task) co_return std::unexpected(task.error());
    auto fields = tasks::task_fields(vtodo);
    if (!fields) co_return std::unexpected(fields.error());
    if (!existing) {
        auto content = tasks::create_content(vtodo);
        if (!content) co_return std::unexpected(content.error());
        auto created = co_await create_item(session, list.remote_id, "Task", std::move(*content), false);
        if (!created) co_return std::unexpected(created.error());
        co_return reference(*created);
    }
    auto current_ref = co_await current_reference(std::move(*existing));
    if (!current_ref) co_return std::unexpected(current_ref.error());
    auto stored_text = co_await export_vtodo(*current_ref);
    if (!stored_text) co_return std::unexpected(stored_text.error());
    auto stored = ical::task::parse_task(*stored_text);
    if (!stored) co_return std::unexpected(stored.error());
    if (stored->uid != task->uid) co_return std::unexpected(xml::invalid("Task UID cannot change"));
    std::string updates;
    for (const auto& [uri, element] : *fields)
        updates += element ? set_field("Task", uri, *element)
                           : "<t:DeleteItemField>" + field(uri) + "</t:DeleteItemField>";
    updates += set_extended("Task", "Uid", task->uid) + set_extended("Task", "Canonical", vtodo);
    auto answer = co_await update_item(session, std::move(*current_ref), std::move(updates), false);
    if (!answer) co_return std::unexpected(answer.error());
    co_return reference(*answer);
}

Async<void> EwsProvider::delete_task(RemoteRef task) {
    return delete_item_to_trash("Task", std::move(task), false);
}

}  // namespace quorvane::ews::provider
