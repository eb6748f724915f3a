#pragma once
// Local edits of calendar events, contacts and tasks of a server account, left in a profile as the
// store's collaboration queue keeps them: the item's row holds the edited text (the row's reference on
// it), and a queued change names the item, its collection's server id and the item's server copy, and
// holds a reference of its own on the text. The store queues only the deletion of a server event itself
// (store::collections::delete_event); these helpers write the six kinds the same way, each in one
// write, with ids from the store's sequences so that rows the synchronisation inserts later never meet
// them.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/records/calendar.hpp>
#include <quorvane/store/records/collaboration.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/row_values.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/store.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace quorvane::sync::testing {

enum class ItemFamily { Event, Contact, Task };

// A small item of the family: a VEVENT or VTODO resource, or a vCard 4.0, titled `title`.
inline std::string item_text(ItemFamily family, std::string_view uid, std::string_view title) {
    const std::string u(uid);
    const std::string t(title);
    switch (family) {
        case ItemFamily::Event:
            return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quorvane//sync "
                   "test//EN\r\nBEGIN:VEVENT\r\nUID:" +
                   u +
                   "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260301T090000Z\r\nDTEND:20260301T100000Z\r\n"
                   "SUMMARY:" +
                   t + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        case ItemFamily::Contact:
            return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + u + "\r\nFN:" + t + "\r\nEND:VCARD\r\n";
        case ItemFamily::Task:
            break;
    }
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quorvane//sync test//EN\r\nBEGIN:VTODO\r\nUID:" + u +
           "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + t + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

class CollaborationEdits {
  public:
    CollaborationEdits(store::Store store, contracts::LocalId account)
        : store_(std::move(store)), account_(account) {}

    // An item as the synchronisation stores it from the server: `remote` is its server copy.
    std::int64_t stored(ItemFamily family, const std::string& collection, const contracts::RemoteRef& remote,
                        const std::string& uid, const std::string& title, const std::string& text) {
        return insert(family, collection, remote, uid, title, text, false);
    }

    // A new item titled `title` in the account's collection with server id `collection`, not yet on
    // the server, and its queued upsert; the item's id (0 after a failure, which the test reports).
    std::int64_t create(ItemFamily family, const std::string& collection, const std::string& uid,
                        const std::string& title, const std::string& text) {
        return insert(family, collection, std::nullopt, uid, title, text, true);
    }

    // The item's text and title replaced locally, and its upsert over the server copy it came from
    // queued; the queued row's id.
    std::int64_t change(ItemFamily family, std::int64_t item, const std::string& title,
                        const std::string& text, bool send_scheduling_messages = false) {
        const auto& t = tables(family);
        auto blob = store::blobs::put_blob(store_, text);  // the row's new reference
        EXPECT_TRUE(blob) << blob.error().diagnostic();
        if (!blob) return 0;
        auto written = store_.write([&](sqlite::Connection& connection)
                                        -> std::expected<store::Written<std::int64_t>, store::StoreError> {
            auto current = identity(connection, family, item);
            if (!current) return std::unexpected(std::move(current.error()));
            auto updated =
                store::statements::execute(connection,
                                           std::string("UPDATE ") + t.item_table + " SET " + t.body_column +
                                               "=?1," + t.title_column + "=?2 WHERE id=?3",
                                           *blob, title, item);
            if (!updated) return std::unexpected(store::StoreError(std::move(updated.error())));
            if (family == ItemFamily::Task) {
                auto retitled = retitle_task(connection, item, title, *blob);
                if (!retitled) return std::unexpected(std::move(retitled.error()));
            }
            // The old text loses the row's reference.
            auto released = store::statements::execute(
                connection, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0",
                current->body);
            if (!released) return std::unexpected(store::StoreError(std::move(released.error())));
            return queue(connection, family, *contracts::LocalId::from_row_id(item), current->collection,
                         current->existing, *blob, false, send_scheduling_messages);
        });
        EXPECT_TRUE(written) << written.error().diagnostic();
        return written.value_or(0);
    }

    // The item's deletion queued; the row stays, with its text, until the server has confirmed. The
    // queued row's id.
    std::int64_t remove(ItemFamily family, std::int64_t item, bool send_scheduling_messages = false) {
        auto written = store_.write([&](sqlite::Connection& connection)
                                        -> std::expected<store::Written<std::int64_t>, store::StoreError> {
            auto current = identity(connection, family, item);
            if (!current) return std::unexpected(std::move(current.error()));
            return queue(connection, family, *contracts::LocalId::from_row_id(item), current->collection,
                         current->existing, current->body, true, send_scheduling_messages);
        });
        EXPECT_TRUE(written) << written.error().diagnostic();
        return written.value_or(0);
    }

  private:
    struct Tables {
        const char* item_table;
        const char* collection_table;
        const char* link_column;
        const char* body_column;
        const char* title_column;
        store::ids::LocalIdSequence sequence;
    };

    static const Tables& tables(ItemFamily family) {
        static const Tables events{"events",         "calendars", "calendar_id",
                                   "ical_blob_hash", "title",     store::ids::LocalIdSequence::Event};
        static const Tables contacts{"contacts",        "addressbooks", "addressbook_id",
                                     "vcard_blob_hash", "display_name", store::ids::LocalIdSequence::Contact};
        static const Tables tasks{"tasks",           "task_lists", "list_id",
                                  "vtodo_blob_hash", "title",      store::ids::LocalIdSequence::Task};
        switch (family) {
            case ItemFamily::Event:
                return events;
            case ItemFamily::Contact:
                return contacts;
            case ItemFamily::Task:
                break;
        }
        return tasks;
    }

    // One item row holding `text` (its reference), and with `queued` its upsert.
    std::int64_t insert(ItemFamily family, const std::string& collection,
                        const std::optional<contracts::RemoteRef>& remote, const std::string& uid,
                        const std::string& title, const std::string& text, bool queued) {
        const auto& t = tables(family);
        auto blob = store::blobs::put_blob(store_, text);
        EXPECT_TRUE(blob) << blob.error().diagnostic();
        if (!blob) return 0;
        const std::optional<std::string> remote_id =
            remote ? std::optional<std::string>(remote->remote_id) : std::nullopt;
        const std::optional<std::string> remote_rev = remote ? remote->remote_rev : std::nullopt;
        auto written = store_.write([&](sqlite::Connection& connection)
                                        -> std::expected<store::Written<std::int64_t>, store::StoreError> {
            auto id = store::ids::next_local_id(connection, t.sequence);
            if (!id) return std::unexpected(std::move(id.error()));
            auto owner = store::statements::query_row<std::int64_t>(
                connection,
                std::string("SELECT id FROM ") + t.collection_table + " WHERE account_id=?1 AND remote_id=?2",
                account_, collection);
            if (!owner) return std::unexpected(store::StoreError(std::move(owner.error())));
            const auto owner_id = std::get<0>(*owner);
            std::expected<std::int64_t, sqlite::Error> inserted = 0;
            switch (family) {
                case ItemFamily::Event:
                    inserted = store::statements::execute(
                        connection,
                        "INSERT INTO "
                        "events(id,calendar_id,uid,remote_id,remote_rev,ical_blob_hash,title,start_utc,"
                        "end_utc) VALUES(?1,?2,?3,?4,?5,?6,?7,0,3600)",
                        *id, owner_id, uid, remote_id, remote_rev, *blob, title);
                    break;
                case ItemFamily::Contact:
                    inserted = store::statements::execute(
                        connection,
                        "INSERT INTO contacts(id,addressbook_id,uid,remote_id,remote_rev,vcard_blob_hash,"
                        "display_name) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                        *id, owner_id, uid, remote_id, remote_rev, *blob, title);
                    break;
                case ItemFamily::Task: {
                    const store::records::Task record{
                        .id = *id,
                        .list_id = *contracts::LocalId::from_row_id(owner_id),
                        .uid = uid,
                        .remote = remote.value_or(contracts::RemoteRef{account_, "", std::nullopt}),
                        .vtodo_blob_ref = *blob,
                        .title = title};
                    inserted = store::statements::execute(
                        connection,
                        "INSERT INTO tasks(id,list_id,uid,remote_id,remote_rev,vtodo_blob_hash,title,status,"
                        "data_json) VALUES(?1,?2,?3,?4,?5,?6,?7,'\"NeedsAction\"',?8)",
                        *id, owner_id, uid, remote_id, remote_rev, *blob, title,
                        store::records::to_json(record));
                    break;
                }
            }
            if (!inserted) return std::unexpected(store::StoreError(std::move(inserted.error())));
            if (queued) {
                auto change = queue(connection, family, *id, collection, std::nullopt, *blob, false);
                if (!change) return std::unexpected(std::move(change.error()));
            }
            return store::Written<std::int64_t>{.value = id->value(), .changes = {}};
        });
        EXPECT_TRUE(written) << written.error().diagnostic();
        return written.value_or(0);
    }

    struct Identity {
        std::string collection;                        // the collection's server id
        std::optional<contracts::RemoteRef> existing;  // the item's server copy
        contracts::Fingerprint body;
    };

    std::expected<Identity, store::StoreError> identity(sqlite::Connection& connection, ItemFamily family,
                                                        std::int64_t item) {
        const auto& t = tables(family);
        auto row = store::statements::query_row<std::string, std::optional<std::string>,
                                                std::optional<std::string>, sqlite::Bytes>(
            connection,
            std::string("SELECT c.remote_id,i.remote_id,i.remote_rev,i.") + t.body_column + " FROM " +
                t.item_table + " i JOIN " + t.collection_table + " c ON c.id=i." + t.link_column +
                " WHERE i.id=?1",
            item);
        if (!row) return std::unexpected(store::StoreError(std::move(row.error())));
        auto& [collection, remote_id, remote_rev, bytes] = *row;
        auto body = store::fingerprint_from_blob(std::move(bytes), 3);
        if (!body) return std::unexpected(store::StoreError(std::move(body.error())));
        Identity out{.collection = std::move(collection), .existing = std::nullopt, .body = *body};
        if (remote_id && !remote_id->empty())
            out.existing = contracts::RemoteRef{account_, std::move(*remote_id), std::move(remote_rev)};
        return out;
    }

    static std::expected<void, store::StoreError> retitle_task(sqlite::Connection& connection,
                                                               std::int64_t item, const std::string& title,
                                                               const contracts::Fingerprint& blob) {
        auto data = store::statements::query_row<std::string>(
            connection, "SELECT data_json FROM tasks WHERE id=?1", item);
        if (!data) return std::unexpected(store::StoreError(std::move(data.error())));
        auto record = store::records::from_json<store::records::Task>(std::get<0>(*data));
        if (!record) return std::unexpected(store::StoreError(std::move(record.error())));
        record->title = title;
        record->vtodo_blob_ref = blob;
        auto updated = store::statements::execute(connection, "UPDATE tasks SET data_json=?1 WHERE id=?2",
                                                  store::records::to_json(*record), item);
        if (!updated) return std::unexpected(store::StoreError(std::move(updated.error())));
        return {};
    }

    // The queued row, holding its own reference on `blob`.
    std::expected<store::Written<std::int64_t>, store::StoreError> queue(
        sqlite::Connection& connection, ItemFamily family, contracts::LocalId item, std::string collection,
        std::optional<contracts::RemoteRef> existing, contracts::Fingerprint blob, bool deletion,
        bool send_scheduling_messages = false) {
        using store::records::LocalOpKind;
        const store::records::CollaborationOperation operation{
            .version = static_cast<std::uint8_t>(send_scheduling_messages ? 2 : 1),
            .item = item,
            .tasks = family == ItemFamily::Task,
            .events = family == ItemFamily::Event,
            .send_scheduling_messages = send_scheduling_messages,
            .delete_item = deletion,
            .collection = {account_, std::move(collection), std::nullopt},
            .existing = std::move(existing),
            .blob = blob};
        const auto kind = store::records::collaboration_kind(operation);
        auto id = store::ids::next_local_id(connection, store::ids::LocalIdSequence::Operation);
        if (!id) return std::unexpected(std::move(id.error()));
        auto inserted = store::statements::execute(
            connection,
            "INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
            "VALUES(?1,?2,?3,?4,unixepoch())",
            *id, account_, store::records::to_json(kind.value_or(LocalOpKind::UpsertContact)),
            store::records::to_json(operation));
        if (!inserted) return std::unexpected(store::StoreError(std::move(inserted.error())));
        auto retained = store::statements::execute(
            connection, "UPDATE blobs SET refcount=refcount+1 WHERE hash=?1", blob);
        if (!retained) return std::unexpected(store::StoreError(std::move(retained.error())));
        return store::Written<std::int64_t>{.value = id->value(), .changes = {}};
    }

    store::Store store_;
    contracts::LocalId account_;
};

}  // namespace quorvane::sync::testing
