// Applying a server's calendars, events, contacts and tasks to the local records in one transaction.

#include <quorvane/store/collaboration_sync.hpp>

#include <quorvane/store/blob.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/calendar.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/remote.hpp>
#include <quorvane/store/row_readers.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/sync_items.hpp>

#include "collaboration_family.hpp"
#include "outbound_steps.hpp"

#include <fmt/format.h>

#include <set>
#include <tuple>
#include <utility>

namespace quorvane::store::collaboration {

namespace {

using Staged = std::vector<contracts::Fingerprint>;
using NameSet = std::set<std::string, std::less<>>;

// Adds without wrapping: a sum past the limit only has to stay past it.
std::size_t add_saturating(std::size_t total, std::size_t more) {
    return total > SIZE_MAX - more ? SIZE_MAX : total + more;
}

// Stores every body in order; on a failure the ones stored so far are listed in `staged` for the caller's
// failure path.
template <class Bodies>
std::expected<void, StoreError> stage_bodies(const Store& store, const Bodies& bodies, Staged& staged) {
    for (const std::string_view body : bodies) {
        auto blob = blobs::put_blob(store, body);
        if (!blob) return std::unexpected(std::move(blob.error()));
        staged.push_back(*blob);
    }
    return {};
}

std::expected<void, StoreError> release_row_body(sqlite::Connection& connection,
                                                 const std::optional<sqlite::Bytes>& body) {
    if (!body) return {};
    auto released = blobs::release_blob_ref(connection, *body);
    if (!released) return std::unexpected(std::move(released.error()));
    return {};
}

std::vector<StoreChange> sync_notices(ChangeArea area, contracts::LocalId account,
                                      const std::vector<contracts::LocalId>& changed,
                                      const std::vector<contracts::LocalId>& deleted) {
    std::vector<StoreChange> notices{
        outbound::detail::change_of(area, ChangeAction::Stored, account, std::nullopt, changed)};
    if (!deleted.empty())
        notices.push_back(
            outbound::detail::change_of(area, ChangeAction::Removed, account, std::nullopt, deleted));
    return notices;
}

std::expected<std::string, StoreError> account_kind(sqlite::Connection& connection,
                                                    contracts::LocalId account) {
    auto kind =
        statements::query_row<std::string>(connection, "SELECT kind FROM accounts WHERE id=?1", account);
    if (!kind) return std::unexpected(StoreError(std::move(kind.error())));
    return std::get<0>(std::move(*kind));
}

bool same_checkpoint(const std::optional<std::string>& stored, const std::optional<std::string>& previous) {
    return stored == previous;
}

// Every item of one collection with its server id and text reference, from a statement selecting
// (id, remote_id, body column) with the collection as ?1.
struct ItemRow {
    std::int64_t id = 0;
    std::optional<std::string> remote_id;
    std::optional<sqlite::Bytes> body;
};

std::expected<std::vector<ItemRow>, StoreError> item_rows(sqlite::Connection& connection,
                                                          std::string_view sql, std::int64_t collection) {
    auto select = statements::prepare(connection, sql, collection);
    if (!select) return std::unexpected(StoreError(std::move(select.error())));
    std::vector<ItemRow> rows;
    for (;;) {
        auto step = select->step();
        if (!step) return std::unexpected(StoreError(std::move(step.error())));
        if (!*step) return rows;
        auto id = select->int64(0);
        auto remote_id = select->get<std::optional<std::string>>(1);
        auto body = select->get<std::optional<sqlite::Bytes>>(2);
        if (!id) return std::unexpected(StoreError(std::move(id.error())));
        if (!remote_id) return std::unexpected(StoreError(std::move(remote_id.error())));
        if (!body) return std::unexpected(StoreError(std::move(body.error())));
        rows.push_back(ItemRow{*id, std::move(*remote_id), std::move(*body)});
    }
}

std::expected<std::vector<ItemRow>, StoreError> calendar_events(sqlite::Connection& connection,
                                                                std::int64_t calendar) {
    return item_rows(connection, "SELECT id,remote_id,ical_blob_hash FROM events WHERE calendar_id=?1",
                     calendar);
}

// --- calendars ------------------------------------------------------------------------------------

std::expected<void, StoreError> check_calendar_batch(
    contracts::LocalId account, const std::optional<std::vector<contracts::RemoteCalendar>>& catalog,
    const std::vector<CalendarUpdate>& updates) {
    NameSet listed;
    if (catalog) {
        if (catalog->size() > max_catalog_calendars)
            return std::unexpected(StoreError::invalid(catalog_exceeds_limits));
        for (const auto& entry : *catalog) {
            if (entry.remote.account_id != account || entry.remote.remote_id.empty() ||
                !listed.insert(entry.remote.remote_id).second)
                return std::unexpected(StoreError::invalid(invalid_calendar_catalog));
        }
    }
    NameSet updated;
    std::size_t resources = 0;
    std::size_t bytes = 0;
    for (const auto& update : updates) {
        const auto& remote = update.calendar.remote;
        if (remote.account_id != account || remote.remote_id.empty() ||
            !updated.insert(remote.remote_id).second || (catalog && !listed.contains(remote.remote_id)))
            return std::unexpected(StoreError::invalid(invalid_calendar_catalog));
        NameSet seen;
        for (const auto& resource : update.resources) {
            bytes = add_saturating(bytes, resource.body.size());
            const bool valid = resource.remote.account_id == account && !resource.remote.remote_id.empty() &&
                               resource.remote.remote_rev && resource.uid == resource.event.uid &&
                               !resource.body.empty() && seen.insert(resource.remote.remote_id).second &&
                               resource.body.size() <= max_body_bytes &&
                               resource.event.end >= resource.event.start;
            if (!valid) return std::unexpected(StoreError::invalid(invalid_calendar_resource));
        }
        resources += update.resources.size();
    }
    if (updates.size() > max_calendar_updates || resources > max_resources || bytes > max_batch_bytes)
        return std::unexpected(StoreError::invalid(calendar_sync_exceeds_limits));
    return {};
}

struct CalendarWork {
    std::vector<contracts::LocalId> changed;
    std::vector<contracts::LocalId> deleted;
};

std::expected<void, StoreError> store_catalog_entry(sqlite::Connection& connection,
                                                    contracts::LocalId account,
                                                    const contracts::RemoteCalendar& entry) {
    auto found = calendar_id_by_remote(connection, account, entry.remote.remote_id);
    if (!found) return std::unexpected(std::move(found.error()));
    std::int64_t calendar = 0;
    if (*found) {
        calendar = **found;
    } else {
        auto next = ids::next_local_id(connection, ids::LocalIdSequence::Calendar);
        if (!next) return std::unexpected(std::move(next.error()));
        auto inserted = statements::execute(
            connection, "INSERT INTO calendars(id,account_id,remote_id,name,colour) VALUES(?1,?2,?3,?4,?5)",
            *next, account, entry.remote.remote_id, entry.name, entry.colour);
        if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
        calendar = next->value();
    }
    auto updated = statements::execute(
        connection,
        "UPDATE calendars SET "
        "name=?1,colour=?2,is_default=?3,can_write=?4,is_shared=?5,owner=?6,remote_rev=?7 WHERE "
        "id=?8",
        entry.name, entry.colour, static_cast<std::int64_t>(entry.is_default),
        static_cast<std::int64_t>(entry.writable), static_cast<std::int64_t>(entry.shared), entry.owner,
        entry.remote.remote_rev, calendar);
    if (!updated) return std::unexpected(StoreError(std::move(updated.error())));
    return {};
}

std::expected<void, StoreError> apply_calendar_update(sqlite::Connection& connection,
                                                      contracts::LocalId account,
                                                      const CalendarUpdate& update, const Staged& staged,
                                                      std::size_t& next_body, CalendarWork& work) {
    const auto& calendar_remote = update.calendar.remote;
    auto stored = calendar_by_remote_id(connection, account, calendar_remote.remote_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!same_checkpoint(stored->sync_token, update.previous_token))
        return std::unexpected(StoreError::conflict(calendar_checkpoint_changed));
    NameSet listed;
    for (const auto& resource : update.resources)
        listed.insert(resource.remote.remote_id);
    auto rows = calendar_events(connection, stored->id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
        // An event the server has never seen is not the server's to remove.
        if (!row.remote_id || !removed_by_update(update.removed, update.complete, listed, *row.remote_id))
            continue;
        auto removed = statements::execute(connection, "DELETE FROM events WHERE id=?1", row.id);
        if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
        if (auto released = release_row_body(connection, row.body); !released) return released;
        auto id = positive_local_id(row.id);
        if (!id) return std::unexpected(std::move(id.error()));
        work.deleted.push_back(*id);
    }
    for (const auto& resource : update.resources) {
        if (next_body >= staged.size()) return std::unexpected(StoreError::invalid(missing_calendar_body));
        const auto& digest = staged[next_body++];
        auto calendar = positive_local_id(stored->id);
        if (!calendar) return std::unexpected(std::move(calendar.error()));
        auto found = event_by_remote_id(connection, *calendar, resource.remote.remote_id);
        if (!found) return std::unexpected(std::move(found.error()));
        std::optional<contracts::LocalId> target;
        if (*found) {
            if (auto released = release_row_body(connection, (*found)->ical_blob_hash); !released)
                return released;
            auto id = positive_local_id((*found)->id);
            if (!id) return std::unexpected(std::move(id.error()));
            target = *id;
        } else {
            auto next = ids::next_local_id(connection, ids::LocalIdSequence::Event);
            if (!next) return std::unexpected(std::move(next.error()));
            auto inserted = statements::execute(
                connection, "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) VALUES(?1,?2,?3,?4,?5)",
                *next, stored->id, resource.event.uid, resource.event.start.unix_seconds(),
                resource.event.end.unix_seconds());
            if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
            target = *next;
        }
        if (auto written = collections::update_event_content(connection, *target, digest, resource.event);
            !written)
            return written;
        auto identity = statements::execute(
            connection, "UPDATE events SET remote_id=?1,remote_rev=?2,uid=?3,recurrence_id=?4 WHERE id=?5",
            resource.remote.remote_id, resource.remote.remote_rev, resource.event.uid,
            resource.event.recurrence_id, *target);
        if (!identity) return std::unexpected(StoreError(std::move(identity.error())));
        work.changed.push_back(*target);
    }
    const auto& c = update.calendar;
    auto refreshed = statements::execute(
        connection,
        "UPDATE calendars SET "
        "name=?1,colour=?2,is_default=?3,can_write=?4,is_shared=?5,owner=?6,remote_rev=?7,"
        "sync_token=?8 WHERE id=?9",
        c.name, c.colour, static_cast<std::int64_t>(c.is_default), static_cast<std::int64_t>(c.writable),
        static_cast<std::int64_t>(c.shared), c.owner, c.remote.remote_rev, update.sync_token, stored->id);
    if (!refreshed) return std::unexpected(StoreError(std::move(refreshed.error())));
    return {};
}

// --- contacts and tasks ---------------------------------------------------------------------------

std::expected<void, StoreError> check_collection_batch(contracts::LocalId account, bool tasks,
                                                       const std::vector<CollaborationUpdate>& updates) {
    NameSet collections_seen;
    std::size_t resources = 0;
    std::size_t bytes = 0;
    for (const auto& update : updates) {
        if (update.tasks != tasks || update.collection.account_id != account ||
            update.collection.remote_id.empty() ||
            !collections_seen.insert(update.collection.remote_id).second)
            return std::unexpected(StoreError::invalid(invalid_collection));
        NameSet seen;
        for (const auto& resource : update.resources) {
            bytes = add_saturating(bytes, resource.body.size());
            if (resource.remote.account_id != account || !resource.remote.remote_rev ||
                resource.body.size() > max_body_bytes || !seen.insert(resource.remote.remote_id).second)
                return std::unexpected(StoreError::invalid(invalid_resource));
        }
        resources += update.resources.size();
    }
    if (updates.size() > max_collection_updates || resources > max_resources || bytes > max_batch_bytes)
        return std::unexpected(StoreError::invalid(sync_exceeds_limits));
    return {};
}

std::expected<std::int64_t, StoreError> collection_for_update(sqlite::Connection& connection,
                                                              const detail::Family& family,
                                                              contracts::LocalId account,
                                                              const CollaborationUpdate& update) {
    auto found =
        statements::absent_when_no_row(statements::query_row<std::int64_t, std::optional<std::string>>(
            connection,
            fmt::format("SELECT id,sync_token FROM {} WHERE account_id=?1 AND remote_id=?2",
                        family.collection_table),
            account, update.collection.remote_id));
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
        const auto& [id, token] = **found;
        if (!same_checkpoint(token, update.previous_token))
            return std::unexpected(StoreError::conflict(checkpoint_changed));
        return id;
    }
    // A collection the store does not know yet can only start from the beginning.
    if (update.previous_token) return std::unexpected(StoreError::conflict(checkpoint_changed));
    auto next = ids::next_local_id(connection, family.collection_sequence);
    if (!next) return std::unexpected(std::move(next.error()));
    auto inserted = statements::execute(
        connection,
        fmt::format("INSERT INTO {}(id,account_id,remote_id,name,can_write) VALUES(?1,?2,?3,?4,?5)",
                    family.collection_table),
        *next, account, update.collection.remote_id, update.name,
        static_cast<std::int64_t>(update.can_write));
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));
    return next->value();
}

std::expected<void, StoreError> write_task(sqlite::Connection& connection, contracts::LocalId id,
                                           std::int64_t list, const CollaborationResource& resource,
                                           const contracts::Fingerprint& digest, const TaskInput& task) {
    auto list_id = positive_local_id(list);
    if (!list_id) return std::unexpected(std::move(list_id.error()));
    const records::Task record{.id = id,
                               .list_id = *list_id,
                               .uid = task.uid,
                               .remote = resource.remote,
                               .vtodo_blob_ref = digest,
                               .title = task.title,
                               .description = task.description,
                               .start = task.start,
                               .due = task.due,
                               .tz = task.tz,
                               .status = task.status,
                               .percent_complete = task.percent_complete,
                               .priority = task.priority,
                               .completed_at = task.completed_at};
    std::optional<std::string> due_sort;
    if (task.due) due_sort = due_sort_text(*task.due);
    auto written = statements::execute(
        connection,
        "INSERT INTO "
        "tasks(id,list_id,uid,remote_id,remote_rev,vtodo_blob_hash,title,status,due_sort,data_json) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET remote_rev=excluded.remote_rev,"
        "vtodo_blob_hash=excluded.vtodo_blob_hash,title=excluded.title,status=excluded.status,"
        "due_sort=excluded.due_sort,data_json=excluded.data_json",
        id, list, task.uid, resource.remote.remote_id, resource.remote.remote_rev, digest, task.title,
        records::task_status_column_text(task.status), due_sort, records::to_json(record));
    if (!written) return std::unexpected(StoreError(std::move(written.error())));
    return {};
}

std::expected<void, StoreError> write_contact(sqlite::Connection& connection, contracts::LocalId id,
                                              std::int64_t book, const CollaborationResource& resource,
                                              const contracts::Fingerprint& digest,
                                              const collections::ContactInput& card) {
    auto written = statements::execute(
        connection,
        "INSERT INTO "
        "contacts(id,addressbook_id,uid,remote_id,remote_rev,vcard_blob_hash,display_name,given,family,org,"
        "title,emails_json,phones_json,addresses_json,notes) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) "
        "ON CONFLICT(id) DO UPDATE SET "
        "remote_rev=excluded.remote_rev,vcard_blob_hash=excluded.vcard_blob_hash,"
        "display_name=excluded.display_name,given=excluded.given,family=excluded.family,org=excluded.org,"
        "title=excluded.title,emails_json=excluded.emails_json,phones_json=excluded.phones_json,"
        "addresses_json=excluded.addresses_json,notes=excluded.notes",
        id, book, card.uid, resource.remote.remote_id, resource.remote.remote_rev, digest, card.display_name,
        card.given, card.family, card.org, card.title, records::to_json(card.emails),
        records::to_json(card.phones), records::to_json(card.addresses), card.notes);
    if (!written) return std::unexpected(StoreError(std::move(written.error())));
    return {};
}

struct CollectionWork {
    std::vector<contracts::LocalId> changed;
    std::vector<contracts::LocalId> deleted;
};

std::expected<void, StoreError> apply_collection_update(sqlite::Connection& connection,
                                                        const detail::Family& family,
                                                        contracts::LocalId account,
                                                        const CollaborationUpdate& update,
                                                        const BodyReaders& readers, const Staged& staged,
                                                        std::size_t& next_body, CollectionWork& work) {
    auto collection = collection_for_update(connection, family, account, update);
    if (!collection) return std::unexpected(std::move(collection.error()));
    NameSet listed;
    for (const auto& resource : update.resources)
        listed.insert(resource.remote.remote_id);
    auto rows = item_rows(connection,
                          fmt::format("SELECT id,remote_id,{} FROM {} WHERE {}=?1", family.body_column,
                                      family.item_table, family.link_column),
                          *collection);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
        // Items without a server id were made here and wait for their upload.
        if (!row.remote_id || !removed_by_update(update.removed, update.complete, listed, *row.remote_id))
            continue;
        auto removed = statements::execute(
            connection, fmt::format("DELETE FROM {} WHERE id=?1", family.item_table), row.id);
        if (!removed) return std::unexpected(StoreError(std::move(removed.error())));
        // The delete trigger of `tasks` gives back a task's reference itself.
        if (!update.tasks) {
            if (auto released = release_row_body(connection, row.body); !released) return released;
        }
        auto id = positive_local_id(row.id);
        if (!id) return std::unexpected(std::move(id.error()));
        work.deleted.push_back(*id);
    }
    for (const auto& resource : update.resources) {
        if (next_body >= staged.size())
            return std::unexpected(StoreError::invalid(missing_collaboration_body));
        const auto& digest = staged[next_body++];
        auto found = statements::absent_when_no_row(
            statements::query_row<std::int64_t, std::optional<sqlite::Bytes>, std::string>(
                connection,
                fmt::format("SELECT id,{},uid FROM {} WHERE {}=?1 AND remote_id=?2", family.body_column,
                            family.item_table, family.link_column),
                *collection, resource.remote.remote_id));
        if (!found) return std::unexpected(std::move(found.error()));
        std::optional<TaskInput> task;
        std::optional<collections::ContactInput> card;
        std::string uid;
        if (update.tasks) {
            if (!readers.vtodo) return std::unexpected(StoreError::invalid(cannot_parse_vtodo));
            auto parsed = readers.vtodo(resource.body);
            if (!parsed) return std::unexpected(invalid_vtodo(parsed.error()));
            uid = parsed->uid;
            task = std::move(*parsed);
        } else {
            if (!readers.vcard) return std::unexpected(StoreError::invalid(cannot_parse_vcard));
            auto parsed = readers.vcard(resource.body);
            if (!parsed) return std::unexpected(invalid_vcard(parsed.error()));
            uid = parsed->uid;
            card = std::move(*parsed);
        }
        std::optional<contracts::LocalId> target;
        if (*found) {
            const auto& [id, body, stored_uid] = **found;
            if (stored_uid != uid) return std::unexpected(StoreError::conflict(remote_uid_changed));
            if (auto released = release_row_body(connection, body); !released) return released;
            auto existing = positive_local_id(id);
            if (!existing) return std::unexpected(std::move(existing.error()));
            target = *existing;
        } else {
            auto next = ids::next_local_id(connection, family.item_sequence);
            if (!next) return std::unexpected(std::move(next.error()));
            target = *next;
        }
        auto written = task ? write_task(connection, *target, *collection, resource, digest, *task)
                            : write_contact(connection, *target, *collection, resource, digest, *card);
        if (!written) return written;
        work.changed.push_back(*target);
    }
    auto refreshed = statements::execute(
        connection,
        fmt::format("UPDATE {} SET name=?1,can_write=?2,sync_token=?3 WHERE id=?4", family.collection_table),
        update.name, static_cast<std::int64_t>(update.can_write), update.sync_token, *collection);
    if (!refreshed) return std::unexpected(StoreError(std::move(refreshed.error())));
    return {};
}

}  // namespace

std::expected<void, StoreError> apply_calendar_catalog(
    const Store& store, contracts::LocalId account,
    std::optional<std::vector<contracts::RemoteCalendar>> catalog, std::vector<CalendarUpdate> updates) {
    auto settings = remote::account_settings(store, account);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (settings->kind == contracts::AccountKind::Local)
        return std::unexpected(StoreError(StoreError::Forbidden{}));
    if (auto checked = check_calendar_batch(account, catalog, updates); !checked) return checked;
    Staged staged;
    std::vector<std::string_view> bodies;
    for (const auto& update : updates)
        for (const auto& resource : update.resources)
            bodies.push_back(resource.body);
    auto applied = stage_bodies(store, bodies, staged);
    if (applied) {
        applied = statements::discard_value(store.write(
            [&](sqlite::Connection& connection) -> std::expected<Written<std::monostate>, StoreError> {
                auto pending =
                    has_pending_ops(connection, account, records::to_json(records::LocalOpKind::UpsertEvent),
                                    records::to_json(records::LocalOpKind::DeleteEvent));
                if (!pending) return std::unexpected(std::move(pending.error()));
                if (*pending) return std::unexpected(StoreError::conflict(pending_calendar_changes));
                auto kind = account_kind(connection, account);
                if (!kind) return std::unexpected(std::move(kind.error()));
                if (*kind == "local") return std::unexpected(StoreError(StoreError::Forbidden{}));
                auto edits = has_pending_event_ops(connection, account);
                if (!edits) return std::unexpected(std::move(edits.error()));
                if (*edits) return std::unexpected(StoreError::conflict(replay_calendar_edits));
                auto known = statements::prepare(
                    connection, "SELECT id,remote_id FROM calendars WHERE account_id=?1", account);
                if (!known) return std::unexpected(StoreError(std::move(known.error())));
                std::vector<std::pair<std::int64_t, std::optional<std::string>>> stored_calendars;
                for (;;) {
                    auto step = known->step();
                    if (!step) return std::unexpected(StoreError(std::move(step.error())));
                    if (!*step) break;
                    auto id = known->int64(0);
                    if (!id) return std::unexpected(StoreError(std::move(id.error())));
                    auto remote_id = known->get<std::optional<std::string>>(1);
                    if (!remote_id) return std::unexpected(StoreError(std::move(remote_id.error())));
                    stored_calendars.emplace_back(*id, std::move(*remote_id));
                }
                if (catalog) {
                    for (const auto& entry : *catalog) {
                        if (auto stored = store_catalog_entry(connection, account, entry); !stored)
                            return std::unexpected(std::move(stored.error()));
                    }
                }
                CalendarWork work;
                std::size_t next_body = 0;
                for (const auto& update : updates) {
                    if (auto done =
                            apply_calendar_update(connection, account, update, staged, next_body, work);
                        !done)
                        return std::unexpected(std::move(done.error()));
                }
                if (catalog) {
                    NameSet listed;
                    for (const auto& entry : *catalog)
                        listed.insert(entry.remote.remote_id);
                    for (const auto& [calendar, remote_id] : stored_calendars) {
                        if (remote_id && listed.contains(*remote_id)) continue;
                        auto rows = calendar_events(connection, calendar);
                        if (!rows) return std::unexpected(std::move(rows.error()));
                        for (const auto& row : *rows) {
                            if (auto released = release_row_body(connection, row.body); !released)
                                return std::unexpected(std::move(released.error()));
                            auto id = positive_local_id(row.id);
                            if (!id) return std::unexpected(std::move(id.error()));
                            work.deleted.push_back(*id);
                        }
                        auto dropped =
                            statements::execute(connection, "DELETE FROM calendars WHERE id=?1", calendar);
                        if (!dropped) return std::unexpected(StoreError(std::move(dropped.error())));
                    }
                }
                return Written<std::monostate>{
                    .value = {},
                    .changes = sync_notices(ChangeArea::Events, account, work.changed, work.deleted)};
            }));
    }
    if (applied) return {};
    // Every staged body goes back; a release that fails stops the path and is what the caller learns.
    for (const auto& digest : staged) {
        if (auto released = blobs::release_blob(store, digest); !released) return released;
    }
    return applied;
}

std::expected<void, StoreError> apply_collaboration_sync(const Store& store, contracts::LocalId account,
                                                         std::vector<CollaborationUpdate> updates, bool tasks,
                                                         const BodyReaders& readers) {
    if (auto checked = check_collection_batch(account, tasks, updates); !checked) return checked;
    const auto& family = detail::family_of(false, tasks);
    Staged staged;
    std::vector<std::string_view> bodies;
    for (const auto& update : updates)
        for (const auto& resource : update.resources)
            bodies.push_back(resource.body);
    auto applied = stage_bodies(store, bodies, staged);
    if (applied) {
        applied = statements::discard_value(store.write([&](sqlite::Connection& connection)
                                                            -> std::expected<Written<std::monostate>,
                                                                             StoreError> {
            auto kind = account_kind(connection, account);
            if (!kind) return std::unexpected(std::move(kind.error()));
            if (*kind == "local") return std::unexpected(StoreError(StoreError::Forbidden{}));
            // Also a change the server rejected holds the family back: its local content must not be
            // overwritten before someone resolved it.
            auto pending = has_pending_ops(connection, account, records::to_json(family.upsert_kind),
                                           records::to_json(family.delete_kind));
            if (!pending) return std::unexpected(std::move(pending.error()));
            if (*pending) return std::unexpected(StoreError::conflict(pending_collaboration_changes));
            CollectionWork work;
            std::size_t next_body = 0;
            std::vector<std::string> named;
            for (const auto& update : updates) {
                named.push_back(update.collection.remote_id);
                if (auto done = apply_collection_update(connection, family, account, update, readers, staged,
                                                        next_body, work);
                    !done)
                    return std::unexpected(std::move(done.error()));
            }
            auto unnamed = statements::execute(
                connection,
                fmt::format(
                    "UPDATE {} SET can_write=0 WHERE account_id=?1 AND remote_id NOT IN (SELECT value FROM "
                    "json_each(?2))",
                    family.collection_table),
                account, records::to_json(named));
            if (!unnamed) return std::unexpected(StoreError(std::move(unnamed.error())));
            return Written<std::monostate>{
                .value = {}, .changes = sync_notices(family.area, account, work.changed, work.deleted)};
        }));
    }
    if (applied) return {};
    // Every staged body goes back, whatever a release answers; the caller learns the first failure.
    for (const auto& digest : staged)
        (void)blobs::release_blob(store, digest);
    return applied;
}

}  // namespace quorvane::store::collaboration
