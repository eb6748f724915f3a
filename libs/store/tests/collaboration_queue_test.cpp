#include <quorvane/store/collaboration.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/records/calendar.hpp>

#include "collaboration_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvane::store::testing {
namespace {

using records::CollaborationOperation;
using records::LocalOpKind;

contracts::RemoteRef server_ref(std::int64_t account, std::string remote_id,
                                std::optional<std::string> remote_rev = std::nullopt) {
    return contracts::RemoteRef{id(account), std::move(remote_id), std::move(remote_rev)};
}

class CollaborationQueueTest : public CollaborationTest {
  public:
    std::optional<outbound::OutboundLease> lease(std::int64_t account) {
        auto taken = outbound::try_outbound_lease(store(), id(account));
        EXPECT_TRUE(taken) << taken.error().diagnostic();
        if (!taken) return std::nullopt;
        return std::move(*taken);
    }

    // Claims the oldest ready row of the account, which must be a collaboration change.
    std::optional<outbound::OutboundLease> claimed(std::int64_t account) {
        auto holder = lease(account);
        if (!holder) return std::nullopt;
        auto operation = holder->claim_next_operation();
        EXPECT_TRUE(operation && *operation) << result_text(operation);
        if (operation && *operation) {
            EXPECT_TRUE(std::holds_alternative<outbound::Collaboration>(**operation));
        }
        return holder;
    }

    // A queued change of a contact or task, as a local edit would leave it: the change's own reference on
    // the item's text.
    void queue(std::int64_t op, std::int64_t account, LocalOpKind kind,
               const CollaborationOperation& operation, std::string_view state = "pending") {
        exec("UPDATE blobs SET refcount=refcount+1 WHERE hash=x'" + operation.blob.hex() + "';" +
             "INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) VALUES(" +
             std::to_string(op) + "," + std::to_string(account) + ",'" + records::to_json(kind) + "','" +
             records::to_json(operation) + "','" + std::string(state) + "',0);");
    }

    contracts::Fingerprint add_contact(std::int64_t contact, std::int64_t book, std::string_view remote_id) {
        const auto blob =
            blob_for_row("BEGIN:VCARD\r\nUID:c" + std::to_string(contact) + "\r\nEND:VCARD\r\n");
        exec("INSERT INTO contacts(id,addressbook_id,uid,remote_id,vcard_blob_hash) VALUES(" +
             std::to_string(contact) + "," + std::to_string(book) + ",'c" + std::to_string(contact) + "'," +
             (remote_id.empty() ? std::string("NULL") : "'" + std::string(remote_id) + "'") + ",x'" +
             blob.hex() + "');");
        return blob;
    }

    contracts::Fingerprint add_task(std::int64_t task, std::string_view data_json = {}) {
        const auto blob =
            blob_for_row("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
        const records::Task record{.id = id(task),
                                   .list_id = id(70),
                                   .uid = "t",
                                   .remote = server_ref(workspace, std::to_string(task)),
                                   .vtodo_blob_ref = blob,
                                   .title = "Buy milk"};
        const auto data = data_json.empty() ? records::to_json(record) : std::string(data_json);
        exec("INSERT INTO tasks(id,list_id,uid,vtodo_blob_hash,title,status,data_json) VALUES(" +
             std::to_string(task) + ",70,'t',x'" + blob.hex() + "','Buy milk','\"NeedsAction\"','" + data +
             "');");
        return blob;
    }

    CollaborationOperation contact_upsert(std::int64_t contact, const contracts::Fingerprint& blob,
                                          std::optional<contracts::RemoteRef> existing = std::nullopt) {
        return CollaborationOperation{.version = 1,
                                      .item = id(contact),
                                      .collection = server_ref(workspace, "/dav/ab/"),
                                      .existing = std::move(existing),
                                      .blob = blob};
    }
};

TEST_F(CollaborationQueueTest, ServerEventDeletionIsQueuedAndTheEventStaysUntilTheServerConfirms) {
    const auto blob = add_server_event(5, 20, "meeting", "ev-5", "etag-1");
    EXPECT_EQ(result_text(collections::delete_event(store(), id(5), blob, false, false)),
              "Unsupported(\"Remote calendar writes require durable synchronization\")");
    ASSERT_EQ(result_text(collections::delete_event(store(), id(5), blob, true, false)), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM events WHERE id=5"), "1");
    EXPECT_EQ(query("SELECT refcount FROM blobs WHERE hash=x'" + blob.hex() + "'"), "2");
    // The payload is assembled as a generic object, so its members are in key order.
    EXPECT_EQ(
        query("SELECT account_id,kind,state,attempts,payload_json FROM local_ops"),
        "2|\"DeleteEvent\"|pending|0|{\"blob\":" + records::to_json(blob) +
            ",\"collection\":{\"account_id\":\"2\",\"remote_id\":\"cal-20\",\"remote_rev\":null},"
            "\"delete\":true,\"events\":true,\"existing\":{\"account_id\":\"2\",\"remote_id\":\"ev-5\","
            "\"remote_rev\":\"etag-1\"},\"item\":\"5\",\"send_scheduling_messages\":false,\"tasks\":false,"
            "\"version\":1}");
    EXPECT_EQ(result_text(collections::delete_event(store(), id(5), blob, true, false)),
              "Conflict(\"This item has a pending server change; synchronize before editing again\")");

    // With cancellations the payload is version 2.
    const auto other = add_server_event(6, 20, "review", "ev-6", "etag-1");
    ASSERT_EQ(result_text(collections::delete_event(store(), id(6), other, true, true)), "ok");
    EXPECT_EQ(
        query("SELECT json_extract(payload_json,'$.version'),json_extract(payload_json,"
              "'$.send_scheduling_messages') FROM local_ops WHERE json_extract(payload_json,'$.item')='6'"),
        "2|1");
}

TEST_F(CollaborationQueueTest, DeletionRefusalsQueueNothing) {
    add_server_event(5, 20, "new", "ev-5", "");
    add_server_event(6, 20, "unsent", "", "");
    add_server_event(7, 30, "moving", "ev-7", "r");
    add_server_event(8, 20, "leaving", "ev-8", "r");
    exec(
        "INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) "
        "VALUES(1,'\"MoveEvents\"','{}','{}',0,0);"
        "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES(1,1,'event',7,zeroblob(32));"
        "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.2','{}');");
    struct Case {
        std::int64_t event;
        bool notify;
        std::string outcome;
    };
    for (const auto& c : std::vector<Case>{
             {5, false, "Conflict(\"The new item has not reached the server yet\")"},
             {6, false, "Conflict(\"The new item has not reached the server yet\")"},
             {7, false, "Conflict(\"Appointment is being transferred; wait or cancel its job\")"},
             {7, true, "Conflict(\"Appointment is being transferred; wait or cancel its job\")"},
             {8, false, "Conflict(\"This account is being removed\")"},
         }) {
        EXPECT_EQ(result_text(collections::delete_event(store(), id(c.event), std::nullopt, true, c.notify)),
                  c.outcome)
            << c.event;
    }
    exec("DELETE FROM settings WHERE key='internal.account_removal.2';");
    // Exchange without the scheduling capability sends no cancellations.
    exec("DELETE FROM job_items;");
    EXPECT_EQ(result_text(collections::delete_event(store(), id(7), std::nullopt, true, true)),
              "Unsupported(\"Calendar cancellation notifications for this account\")");
    EXPECT_EQ(query("SELECT count(*) FROM local_ops"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM events"), "4");
}

TEST_F(CollaborationQueueTest, AcknowledgedDeletionRemovesTheEventAndBothReferences) {
    const auto blob = add_server_event(5, 20, "meeting", "ev-5", "etag-1");
    ASSERT_TRUE(collections::delete_event(store(), id(5), blob, true, false));
    auto holder = claimed(workspace);
    ASSERT_TRUE(holder);
    EXPECT_EQ(query("SELECT state,attempts FROM local_ops"), "inflight|1");
    EXPECT_EQ(result_text(holder->acknowledge_collaboration(server_ref(workspace, "ev-5", "etag-2"))),
              "Invalid(\"Invalid collaboration receipt\")");
    auto changes = store().subscribe_changes();
    ASSERT_EQ(result_text(holder->acknowledge_collaboration(std::nullopt)), "ok");
    EXPECT_FALSE(holder->active());
    EXPECT_EQ(query("SELECT state,last_error FROM local_ops"), "done|NULL");
    EXPECT_EQ(query("SELECT count(*) FROM events"), "0");
    EXPECT_EQ(query("SELECT refcount FROM blobs WHERE hash=x'" + blob.hex() + "'"), "0");
    auto notice = changes.try_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->area, ChangeArea::Events);
    EXPECT_EQ(notice->action, ChangeAction::Removed);
    EXPECT_EQ(notice->ids, std::vector{id(5)});
    EXPECT_EQ(result_text(holder->acknowledge_collaboration(std::nullopt)),
              "Conflict(\"No active collaboration change\")");
}

TEST_F(CollaborationQueueTest, RejectedChangeKeepsTheLocalContentAndHoldsTheEventForGood) {
    const auto blob = add_server_event(5, 20, "meeting", "ev-5", "etag-1");
    ASSERT_TRUE(collections::delete_event(store(), id(5), blob, true, false));
    auto holder = claimed(workspace);
    ASSERT_TRUE(holder);
    ASSERT_EQ(result_text(holder->reject_collaboration()), "ok");
    EXPECT_EQ(op_row(1), "failed|1|Collaboration revision conflict; local content retained");
    EXPECT_EQ(query("SELECT remote_id,remote_rev FROM events WHERE id=5"), "ev-5|etag-1");
    EXPECT_EQ(query("SELECT refcount FROM blobs WHERE hash=x'" + blob.hex() + "'"), "2");
    // A failed change is final: never claimed again, and the event stays refused.
    auto again = holder->claim_next_operation();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(result_text(collections::delete_event(store(), id(5), blob, true, false)),
              "Conflict(\"This item has a pending server change; synchronize before editing again\")");
    EXPECT_EQ(result_text(holder->reject_collaboration()), "Conflict(\"No active collaboration change\")");
}

TEST_F(CollaborationQueueTest, AStaleLeaseOrAnEditedItemSettlesNothing) {
    const auto blob = add_contact(8, 60, "/dav/ab/8.vcf");
    queue(1, workspace, LocalOpKind::UpsertContact,
          contact_upsert(8, blob, server_ref(workspace, "/dav/ab/8.vcf", "e1")));
    auto holder = claimed(workspace);
    ASSERT_TRUE(holder);
    const auto receipt = server_ref(workspace, "/dav/ab/8.vcf", "e2");

    // Another claim raised the attempts meanwhile.
    exec("UPDATE local_ops SET attempts=2 WHERE id=1;");
    EXPECT_EQ(result_text(holder->acknowledge_collaboration(receipt)),
              "Conflict(\"Collaboration attempt changed\")");
    EXPECT_EQ(result_text(holder->reject_collaboration()), "Conflict(\"Collaboration attempt changed\")");
    EXPECT_EQ(op_row(1), "inflight|2|NULL");
    ASSERT_TRUE(holder->active());
    exec("UPDATE local_ops SET attempts=1 WHERE id=1;");

    // The contact was edited locally after the claim.
    const auto edited = blob_for_row("BEGIN:VCARD\r\nUID:c8\r\nFN:edited\r\nEND:VCARD\r\n");
    exec("UPDATE blobs SET refcount=refcount-1 WHERE hash=x'" + blob.hex() +
         "';UPDATE contacts SET vcard_blob_hash=x'" + edited.hex() + "' WHERE id=8;");
    EXPECT_EQ(result_text(holder->acknowledge_collaboration(receipt)),
              "Conflict(\"Collaboration replay source changed\")");
    EXPECT_EQ(op_row(1), "inflight|1|NULL");
    EXPECT_EQ(query("SELECT remote_rev FROM contacts WHERE id=8"), "NULL");
}

TEST_F(CollaborationQueueTest, AcknowledgedUpsertsStoreTheServerIdentity) {
    const auto contact_blob = add_contact(8, 60, "");
    queue(1, workspace, LocalOpKind::UpsertContact, contact_upsert(8, contact_blob));
    const auto task_blob = add_task(9);
    auto task_change = contact_upsert(9, task_blob);
    task_change.tasks = true;
    task_change.collection = server_ref(workspace, "/dav/tasks/");
    queue(2, workspace, LocalOpKind::UpsertTask, task_change);

    auto holder = claimed(workspace);
    ASSERT_TRUE(holder);
    ASSERT_EQ(result_text(holder->acknowledge_collaboration(server_ref(workspace, "/dav/ab/new.vcf", "e1"))),
              "ok");
    EXPECT_EQ(query("SELECT remote_id,remote_rev FROM contacts WHERE id=8"), "/dav/ab/new.vcf|e1");
    ASSERT_TRUE(holder->claim_next_operation());
    ASSERT_EQ(result_text(holder->acknowledge_collaboration(server_ref(workspace, "/dav/tasks/9.ics", "e2"))),
              "ok");
    EXPECT_EQ(query("SELECT remote_id,remote_rev,json_extract(data_json,'$.remote.remote_id'),"
                    "json_extract(data_json,'$.remote.remote_rev') FROM tasks WHERE id=9"),
              "/dav/tasks/9.ics|e2|/dav/tasks/9.ics|e2");
    EXPECT_EQ(query("SELECT group_concat(state) FROM local_ops"), "done,done");
}

TEST_F(CollaborationQueueTest, ReceiptsThatDoNotNameTheItemAreRefused) {
    struct Case {
        std::string name;
        std::int64_t account;
        std::optional<contracts::RemoteRef> existing;
        std::optional<contracts::RemoteRef> receipt;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"no receipt for an upsert", workspace, std::nullopt, std::nullopt, false},
        {"receipt without revision", workspace, std::nullopt, server_ref(workspace, "/dav/ab/x.vcf"), false},
        {"receipt of another account", workspace, std::nullopt, server_ref(exchange, "/dav/ab/x.vcf", "e"),
         false},
        {"the collection itself", workspace, std::nullopt, server_ref(workspace, "/dav/ab/", "e"), false},
        {"outside the collection", workspace, std::nullopt, server_ref(workspace, "/dav/other/x.vcf", "e"),
         false},
        {"another id than the existing item", workspace, server_ref(workspace, "/dav/ab/8.vcf", "e0"),
         server_ref(workspace, "/dav/ab/9.vcf", "e"), false},
        {"inside the collection", workspace, std::nullopt, server_ref(workspace, "/dav/ab/x.vcf", "e"), true},
        {"opaque Exchange id", exchange, std::nullopt, server_ref(exchange, "AAMkAD=", "ck"), true},
    };
    std::int64_t op = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++op;
        exec(
            "UPDATE blobs SET refcount=refcount-(SELECT count(*) FROM contacts WHERE "
            "vcard_blob_hash=blobs.hash);"
            "DELETE FROM contacts;" +
            std::string(c.account == exchange ? "INSERT OR IGNORE INTO addressbooks(id,account_id,name,"
                                                "remote_id) VALUES(61,3,'Ews','ews-book');"
                                              : ""));
        const auto blob = add_contact(8, c.account == exchange ? 61 : 60, "");
        auto change = contact_upsert(
            8, blob,
            c.existing ? std::optional(server_ref(c.account, c.existing->remote_id, c.existing->remote_rev))
                       : std::nullopt);
        change.collection = server_ref(c.account, c.account == exchange ? "ews-book" : "/dav/ab/");
        queue(op, c.account, LocalOpKind::UpsertContact, change);
        auto holder = claimed(c.account);
        ASSERT_TRUE(holder);
        auto acknowledged = holder->acknowledge_collaboration(c.receipt);
        EXPECT_EQ(result_text(acknowledged),
                  c.accepted ? "ok" : "Invalid(\"Invalid collaboration receipt\")");
        if (!acknowledged) {
            ASSERT_TRUE(holder->reject_collaboration());
            exec("UPDATE local_ops SET state='done' WHERE id=" + std::to_string(op) +
                 ";UPDATE blobs SET refcount=refcount-1 WHERE hash=x'" + blob.hex() + "';");
        }
    }
}

TEST_F(CollaborationQueueTest, ReplayTargetRefusesShapesNoReplayRunsAndMovedItems) {
    const auto blob = add_contact(8, 60, "/dav/ab/8.vcf");
    const auto base = contact_upsert(8, blob);
    struct Case {
        std::string name;
        std::function<void(CollaborationOperation&)> change;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"version 0", [](auto& o) { o.version = 0; }, "Invalid(\"Invalid collaboration replay target\")"},
        {"version 3", [](auto& o) { o.version = 3; }, "Invalid(\"Invalid collaboration replay target\")"},
        {"scheduling in version 1", [](auto& o) { o.send_scheduling_messages = true; },
         "Invalid(\"Invalid collaboration replay target\")"},
        {"scheduling for a contact",
         [](auto& o) {
             o.version = 2;
             o.send_scheduling_messages = true;
         },
         "Invalid(\"Invalid collaboration replay target\")"},
        {"events and tasks",
         [](auto& o) {
             o.events = true;
             o.tasks = true;
         },
         "Invalid(\"Invalid collaboration replay target\")"},
        {"collection of another account", [](auto& o) { o.collection.account_id = id(exchange); },
         "Invalid(\"Invalid collaboration replay target\")"},
        {"collection without server id", [](auto& o) { o.collection.remote_id.clear(); },
         "Invalid(\"Invalid collaboration replay target\")"},
        {"existing without revision", [](auto& o) { o.existing = server_ref(workspace, "/dav/ab/8.vcf"); },
         "Invalid(\"Invalid collaboration replay target\")"},
        {"another collection", [](auto& o) { o.collection.remote_id = "/dav/other/"; },
         "Conflict(\"Collaboration replay source changed\")"},
        {"another text", [](auto& o) { o.blob.bytes[0] ^= 1; },
         "Conflict(\"Collaboration replay source changed\")"},
        {"unchanged", [](auto&) {}, "ok"},
    };
    for (const auto& c : cases) {
        auto operation = base;
        c.change(operation);
        auto connection = store().write_connection();
        ASSERT_TRUE(connection);
        auto target = collaboration::replay_target(**connection, id(workspace), operation);
        EXPECT_EQ(result_text(target), c.outcome) << c.name;
        if (target) {
            EXPECT_EQ(*target, operation) << c.name;
        }
    }
}

TEST_F(CollaborationQueueTest, StoredChangesThatDoNotDecodeGiveTheirTexts) {
    struct Case {
        std::string name;
        std::string kind;
        std::string payload;
        std::string settled;  // the claim settles the row as failed with this text
    };
    const std::vector<Case> cases{
        {"payload not JSON", "\"UpsertContact\"", "{", "EOF while parsing an object at line 1 column 1"},
        {"payload without blob", "\"UpsertContact\"",
         R"({"version":1,"item":"8","tasks":false,"delete":false,"collection":{"account_id":"2","remote_id":"/dav/ab/","remote_rev":null}})",
         "missing field `blob` at line 1 column 126"},
        {"item not decimal", "\"UpsertContact\"", R"({"version":1,"item":8})",
         "invalid type: integer `8`, expected a string at line 1 column 21"},
    };
    // A payload that reads but has a shape no replay runs is settled the same way.
    auto unreplayable = contact_upsert(8, add_contact(8, 60, "/dav/ab/8.vcf"));
    unreplayable.version = 3;
    auto all_cases = cases;
    all_cases.push_back({"version 3", "\"UpsertContact\"", records::to_json(unreplayable),
                         "Invalid collaboration replay target"});
    for (const auto& c : all_cases) {
        SCOPED_TRACE(c.name);
        exec(
            "DELETE FROM local_ops; INSERT INTO local_ops(id,account_id,kind,payload_json,created_at) "
            "VALUES(1,2,'" +
            c.kind + "','" + c.payload + "',0);");
        auto holder = lease(workspace);
        ASSERT_TRUE(holder);
        auto claimed_now = holder->claim_next_operation();
        ASSERT_TRUE(claimed_now) << result_text(claimed_now);
        EXPECT_FALSE(*claimed_now);
        EXPECT_EQ(op_row(1), "failed|0|" + c.settled);
    }
    // A task whose stored record does not read: the acknowledgement fails as a whole.
    exec("DELETE FROM local_ops;");
    const auto blob = add_task(9, R"({"id":"9"})");
    auto change = contact_upsert(9, blob);
    change.tasks = true;
    change.collection = server_ref(workspace, "/dav/tasks/");
    queue(2, workspace, LocalOpKind::UpsertTask, change);
    auto holder = claimed(workspace);
    ASSERT_TRUE(holder);
    auto acknowledged = holder->acknowledge_collaboration(server_ref(workspace, "/dav/tasks/9.ics", "e"));
    ASSERT_FALSE(acknowledged);
    EXPECT_TRUE(acknowledged.error().is<StoreError::Json>()) << acknowledged.error().diagnostic();
    EXPECT_EQ(query("SELECT state,remote_id FROM tasks JOIN local_ops ON local_ops.id=2"), "inflight|NULL");
}

}  // namespace
}  // namespace quorvane::store::testing
