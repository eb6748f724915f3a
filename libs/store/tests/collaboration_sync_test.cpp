// The inbound synchronisation with the real vCard and VTODO readers plugged in, as the account
// synchronisation does, and server answers shaped as CardDAV and CalDAV servers give them.

#include <quorvane/ical/task.hpp>
#include <quorvane/store/collaboration.hpp>
#include <quorvane/store/collaboration_sync.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/vcard/card.hpp>

#include "collaboration_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvane::store::testing {
namespace {

using collaboration::CalendarResource;
using collaboration::CalendarUpdate;
using collaboration::CollaborationResource;
using collaboration::CollaborationUpdate;

contracts::RemoteRef on_server(std::int64_t account, std::string remote_id,
                               std::optional<std::string> remote_rev = std::nullopt) {
    return contracts::RemoteRef{id(account), std::move(remote_id), std::move(remote_rev)};
}

std::optional<std::string> unless_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<records::Labelled> labelled(const std::vector<vcard::Labelled>& values) {
    std::vector<records::Labelled> out;
    for (const auto& v : values)
        out.push_back({.label = v.label, .value = v.value});
    return out;
}

std::optional<records::TaskDate> task_date(const std::optional<ical::task::TaskDate>& date) {
    if (!date) return std::nullopt;
    return std::visit(
        [](const auto& value) -> records::TaskDate {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, ical::task::TaskDate::Date>) {
                return records::TaskDate{records::TaskDate::Date{value.text}};
            } else {
                return records::TaskDate{records::TaskDate::Instant{value.at}};
            }
        },
        date->value);
}

// The readers the account synchronisation plugs in.
collaboration::BodyReaders readers() {
    return collaboration::BodyReaders{
        .vcard =
            [](std::string_view text) -> std::expected<collections::ContactInput, contracts::ProviderError> {
            auto card = vcard::parse(text);
            if (!card) return std::unexpected(card.error());
            return collections::ContactInput{.uid = card->uid,
                                             .display_name = card->display_name,
                                             .given = unless_empty(card->given),
                                             .family = unless_empty(card->family),
                                             .org = unless_empty(card->org),
                                             .title = unless_empty(card->title),
                                             .emails = labelled(card->emails),
                                             .phones = labelled(card->phones),
                                             .addresses = labelled(card->addresses),
                                             .notes = unless_empty(card->note)};
        },
        .vtodo =
            [](std::string_view text) -> std::expected<collaboration::TaskInput, contracts::ProviderError> {
            auto task = ical::task::parse_task(text);
            if (!task) return std::unexpected(task.error());
            return collaboration::TaskInput{.uid = task->uid,
                                            .title = task->title,
                                            .description = task->description,
                                            .start = task_date(task->start),
                                            .due = task_date(task->due),
                                            .tz = task->tz,
                                            .status = static_cast<records::TaskStatus>(task->status),
                                            .percent_complete = task->percent_complete,
                                            .priority = task->priority,
                                            .completed_at = task->completed_at};
        }};
}

std::string vcard_text(std::string_view uid, std::string_view name) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + std::string(uid) + "\r\nFN:" + std::string(name) +
           "\r\nEMAIL;TYPE=work:" + std::string(uid) + "@example.org\r\nEND:VCARD\r\n";
}

std::string vtodo_text(std::string_view uid, std::string_view summary, std::string_view due) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTODO\r\nUID:" + std::string(uid) +
           "\r\nSUMMARY:" + std::string(summary) + "\r\nDUE" + std::string(due) +
           "\r\nSTATUS:IN-PROCESS\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

CollaborationUpdate address_book_update(std::optional<std::string> previous, std::string token,
                                        std::vector<CollaborationResource> resources,
                                        std::vector<std::string> removed = {}) {
    return CollaborationUpdate{.collection = on_server(CollaborationTest::workspace, "/dav/ab/"),
                               .name = "Work",
                               .sync_token = std::move(token),
                               .resources = std::move(resources),
                               .removed = std::move(removed),
                               .previous_token = std::move(previous),
                               .can_write = true};
}

CollaborationResource card(std::string href, std::string etag, std::string uid, std::string name) {
    return CollaborationResource{
        .remote = on_server(CollaborationTest::workspace, std::move(href), std::move(etag)),
        .body = vcard_text(uid, name)};
}

CalendarResource event_resource(std::string href, std::string etag, std::string uid, std::int64_t start) {
    const auto body = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    return CalendarResource{
        .remote = on_server(CollaborationTest::workspace, std::move(href), std::move(etag)),
        .uid = uid,
        .body = body,
        .event = collections::EventInput{.uid = uid,
                                         .title = "Planning",
                                         .start = *text::Instant::from_unix(start),
                                         .end = *text::Instant::from_unix(start + 3600)}};
}

contracts::RemoteCalendar work_calendar(std::string remote_id = "cal-20") {
    return contracts::RemoteCalendar{
        .remote = on_server(CollaborationTest::workspace, std::move(remote_id), "ctag"),
        .name = "Work",
        .colour = "#0000ff",
        .writable = true};
}

CalendarUpdate calendar_update(std::optional<std::string> previous, std::string token,
                               std::vector<CalendarResource> resources,
                               std::vector<std::string> removed = {}) {
    return CalendarUpdate{.calendar = work_calendar(),
                          .sync_token = std::move(token),
                          .resources = std::move(resources),
                          .removed = std::move(removed),
                          .previous_token = std::move(previous)};
}

class CollaborationSyncTest : public CollaborationTest {
  public:
    [[nodiscard]] const Store& handle() const { return store(); }
    std::expected<void, StoreError> apply_contacts(std::vector<CollaborationUpdate> updates) {
        return collaboration::apply_collaboration_sync(store(), id(workspace), std::move(updates), false,
                                                       readers());
    }
    std::expected<void, StoreError> apply_calendar(std::vector<CalendarUpdate> updates) {
        return collaboration::apply_calendar_catalog(store(), id(workspace), std::nullopt,
                                                     std::move(updates));
    }
    std::string contact_rows() {
        return query("SELECT uid,remote_id,remote_rev,display_name,emails_json FROM contacts ORDER BY uid");
    }
    std::string event_rows() {
        return query("SELECT uid,remote_id,remote_rev,title,start_utc FROM events ORDER BY uid");
    }
    // A local deletion of a server event, claimed by the replay: the lease is returned.
    std::optional<outbound::OutboundLease> queued_and_claimed_deletion(std::int64_t event) {
        auto blob = collections::event(store(), id(event));
        EXPECT_TRUE(blob);
        EXPECT_TRUE(collections::delete_event(store(), id(event), blob->ical_blob_ref, true, false));
        auto lease = outbound::try_outbound_lease(store(), id(workspace));
        EXPECT_TRUE(lease);
        if (!lease) return std::nullopt;
        auto claimed = lease->claim_next_operation();
        EXPECT_TRUE(claimed && *claimed);
        return std::move(*lease);
    }
};

TEST_F(CollaborationSyncTest, ContactsFollowTheServerFromCheckpointToCheckpoint) {
    auto changes = store().subscribe_changes();
    ASSERT_EQ(
        result_text(apply_contacts({address_book_update(
            std::nullopt, "t1",
            {card("/dav/ab/ann.vcf", "e1", "ann", "Ann"), card("/dav/ab/bob.vcf", "e1", "bob", "Bob")})})),
        "ok");
    EXPECT_EQ(contact_rows(),
              "ann|/dav/ab/ann.vcf|e1|Ann|[{\"label\":\"work\",\"value\":\"ann@example.org\"}]\n"
              "bob|/dav/ab/bob.vcf|e1|Bob|[{\"label\":\"work\",\"value\":\"bob@example.org\"}]");
    EXPECT_EQ(query("SELECT sync_token,can_write FROM addressbooks WHERE id=60"), "t1|1");
    auto notice = changes.try_recv();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->area, ChangeArea::Contacts);
    EXPECT_EQ(notice->action, ChangeAction::Stored);
    EXPECT_EQ(notice->ids.size(), 2u);

    // The next batch from t1: Ann changed, Bob removed; a local contact without server id stays.
    exec("INSERT INTO contacts(id,addressbook_id,uid) VALUES(500,60,'draft');");
    ASSERT_EQ(result_text(apply_contacts({address_book_update(
                  "t1", "t2", {card("/dav/ab/ann.vcf", "e2", "ann", "Ann Smith")}, {"/dav/ab/bob.vcf"})})),
              "ok");
    EXPECT_EQ(contact_rows(),
              "ann|/dav/ab/ann.vcf|e2|Ann Smith|[{\"label\":\"work\",\"value\":\"ann@example.org\"}]\n"
              "draft|NULL|NULL|NULL|NULL");

    // A batch fetched from the old checkpoint, or for a new book with a checkpoint, is refused whole.
    for (auto& update :
         {address_book_update("t1", "t3", {card("/dav/ab/ann.vcf", "e3", "ann", "Stale")}),
          address_book_update(std::nullopt, "t3", {card("/dav/ab/ann.vcf", "e3", "ann", "Stale")})}) {
        EXPECT_EQ(result_text(apply_contacts({update})), "Conflict(\"Collaboration checkpoint changed\")");
    }
    auto unknown = address_book_update("t0", "t1", {});
    unknown.collection.remote_id = "/dav/new/";
    EXPECT_EQ(result_text(apply_contacts({unknown})), "Conflict(\"Collaboration checkpoint changed\")");
    EXPECT_EQ(query("SELECT sync_token FROM addressbooks WHERE id=60"), "t2");
    EXPECT_EQ(query("SELECT display_name FROM contacts WHERE uid='ann'"), "Ann Smith");

    // A complete listing from t2 that names another book: /dav/ab/ keeps its cards but becomes read-only.
    auto other = address_book_update(std::nullopt, "s1", {card("/dav/shared/c.vcf", "e1", "carol", "Carol")});
    other.collection.remote_id = "/dav/shared/";
    other.complete = true;
    ASSERT_EQ(result_text(apply_contacts({other})), "ok");
    EXPECT_EQ(query("SELECT remote_id,can_write,sync_token FROM addressbooks WHERE account_id=2 ORDER BY id"),
              "/dav/ab/|0|t2\n/dav/shared/|1|s1");
}

TEST_F(CollaborationSyncTest, TasksAreStoredWithTheirRecordAndSortableDue) {
    CollaborationUpdate update{.collection = on_server(workspace, "/dav/tasks/"),
                               .name = "Tasks",
                               .sync_token = "k1",
                               .resources = {{.remote = on_server(workspace, "/dav/tasks/a.ics", "e1"),
                                              .body = vtodo_text("a", "Pay rent", ";VALUE=DATE:20260301")},
                                             {.remote = on_server(workspace, "/dav/tasks/b.ics", "e1"),
                                              .body = vtodo_text("b", "Call Ann", ":20260302T090000Z")}},
                               .can_write = true,
                               .tasks = true};
    ASSERT_EQ(result_text(
                  collaboration::apply_collaboration_sync(store(), id(workspace), {update}, true, readers())),
              "ok");
    EXPECT_EQ(
        query("SELECT "
              "uid,remote_id,remote_rev,title,status,due_sort,json_extract(data_json,'$.remote.remote_id')"
              " FROM tasks ORDER BY uid"),
        "a|/dav/tasks/a.ics|e1|Pay rent|\"InProgress\"|2026-03-01|/dav/tasks/a.ics\n"
        "b|/dav/tasks/b.ics|e1|Call Ann|\"InProgress\"|2026-03-02T09:00:00+00:00|/dav/tasks/b.ics");
    EXPECT_EQ(query("SELECT sync_token FROM task_lists WHERE id=70"), "k1");
    // The complete listing without b removes it; the tasks' delete trigger gives its text back.
    update.previous_token = "k1";
    update.sync_token = "k2";
    update.complete = true;
    update.resources.pop_back();
    ASSERT_EQ(result_text(
                  collaboration::apply_collaboration_sync(store(), id(workspace), {update}, true, readers())),
              "ok");
    EXPECT_EQ(query("SELECT group_concat(uid) FROM tasks"), "a");
}

TEST_F(CollaborationSyncTest, CalendarCatalogAndEventsFollowTheServer) {
    add_server_event(5, 20, "old", "/cal/old.ics", "e0");
    exec(
        "INSERT INTO calendars(id,account_id,name,colour,remote_id) "
        "VALUES(21,2,'Gone','#000000','cal-gone');");
    add_server_event(6, 21, "in-gone", "/cal/x.ics", "e0");
    ASSERT_EQ(result_text(collaboration::apply_calendar_catalog(
                  store(), id(workspace), std::vector{work_calendar(), work_calendar("cal-new")}, {})),
              "ok");
    EXPECT_EQ(
        query(
            "SELECT remote_id,name,colour,can_write,remote_rev,sync_token FROM calendars WHERE account_id=2 "
            "ORDER BY remote_id"),
        "cal-20|Work|#0000ff|1|ctag|NULL\ncal-new|Work|#0000ff|1|ctag|NULL");
    EXPECT_EQ(event_rows(), "old|/cal/old.ics|e0|NULL|0");

    ASSERT_EQ(
        result_text(apply_calendar({calendar_update(std::nullopt, "c1",
                                                    {event_resource("/cal/a.ics", "e1", "a", 1000),
                                                     event_resource("/cal/old.ics", "e1", "old", 2000)})})),
        "ok");
    EXPECT_EQ(event_rows(), "a|/cal/a.ics|e1|Planning|1000\nold|/cal/old.ics|e1|Planning|2000");
    EXPECT_EQ(query("SELECT sync_token FROM calendars WHERE id=20"), "c1");
    EXPECT_EQ(result_text(apply_calendar({calendar_update("c0", "c2", {})})),
              "Conflict(\"Calendar checkpoint changed\")");
    auto missing = calendar_update("c1", "c2", {});
    missing.calendar.remote.remote_id = "cal-unknown";
    EXPECT_EQ(result_text(apply_calendar({missing})), "Conflict(\"Calendar is no longer in the catalog\")");
    ASSERT_EQ(result_text(apply_calendar({calendar_update("c1", "c2", {}, {"/cal/a.ics"})})), "ok");
    EXPECT_EQ(event_rows(), "old|/cal/old.ics|e1|Planning|2000");
}

TEST_F(CollaborationSyncTest, APendingLocalChangeHoldsBackItsFamilyUntilTheServerConfirms) {
    add_server_event(5, 20, "standup", "/cal/standup.ics", "e1");
    exec("UPDATE calendars SET sync_token='c1' WHERE id=20;");
    auto lease = queued_and_claimed_deletion(5);
    ASSERT_TRUE(lease);
    // The server changed the same event meanwhile; its change waits for the local deletion.
    const auto server_change =
        calendar_update("c1", "c2", {event_resource("/cal/standup.ics", "e2", "standup", 7200)});
    EXPECT_EQ(result_text(apply_calendar({server_change})),
              "Conflict(\"Pending calendar changes must finish before inbound synchronization\")");
    EXPECT_EQ(event_rows(), "standup|/cal/standup.ics|e1|NULL|0");
    // Contacts are another family and are not held back.
    EXPECT_EQ(result_text(apply_contacts({address_book_update(std::nullopt, "t1", {})})), "ok");

    ASSERT_EQ(result_text(lease->acknowledge_collaboration(std::nullopt)), "ok");
    ASSERT_EQ(result_text(apply_calendar({calendar_update("c1", "c2", {}, {"/cal/standup.ics"})})), "ok");
    EXPECT_EQ(event_rows(), "");
}

// A contact or task changed here waits in the queue for its replay to the server. A batch the server sent
// meanwhile must not overwrite the change, whether it waits or is being replayed, while the other family
// goes on; once the change is settled the family follows the server again.
TEST_F(CollaborationSyncTest, AQueuedContactOrTaskChangeHoldsBackItsFamilyUntilItIsSettled) {
    const struct {
        const char* name;
        bool tasks;
        bool deletion;
        const char* state;
    } cases[] = {
        {"contact edit waiting", false, false, "pending"},
        {"contact deletion being replayed", false, true, "inflight"},
        {"task edit being replayed", true, false, "inflight"},
        {"task deletion waiting", true, true, "pending"},
    };
    const char* const collections[] = {"/dav/ab/", "/dav/tasks/"};
    const char* const tables[] = {"contacts", "tasks"};
    const char* const bodies[] = {"vcard_blob_hash", "vtodo_blob_hash"};
    const char* const titles[] = {"display_name", "title"};
    std::optional<std::string> checkpoint[2];  // per family: contacts, tasks
    int checkpoints = 0;
    const auto text = [](bool tasks, const std::string& uid, const std::string& title) {
        return tasks ? vtodo_text(uid, title, ":20260301T090000Z") : vcard_text(uid, title);
    };
    // The server's batch of the family from its stored checkpoint, with one changed item or none.
    const auto server_batch = [&](bool tasks, std::optional<std::string> uid, std::string etag = {},
                                  std::string title = {}) {
        CollaborationUpdate update{.collection = on_server(workspace, collections[tasks]),
                                   .name = tasks ? "Tasks" : "Work",
                                   .sync_token = "s" + std::to_string(++checkpoints),
                                   .previous_token = checkpoint[tasks],
                                   .can_write = true,
                                   .tasks = tasks};
        if (uid) {
            update.resources.push_back(
                {.remote = on_server(workspace, collections[tasks] + *uid, std::move(etag)),
                 .body = text(tasks, *uid, title)});
        }
        const auto next = update.sync_token;
        auto applied = collaboration::apply_collaboration_sync(store(), id(workspace), {std::move(update)},
                                                               tasks, readers());
        if (applied) checkpoint[tasks] = next;
        return result_text(applied);
    };

    std::int64_t op = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int f = c.tasks ? 1 : 0;
        const std::string uid = "item" + std::to_string(++op);
        const auto row = [&] {
            return query(std::string("SELECT remote_rev,") + titles[f] + ",hex(" + bodies[f] + ") FROM " +
                         tables[f] + " WHERE uid='" + uid + "'");
        };
        ASSERT_EQ(server_batch(c.tasks, uid, "e1", "From the server"), "ok");
        const auto item = query(std::string("SELECT id FROM ") + tables[f] + " WHERE uid='" + uid + "'");

        // The change as the local edit or deletion leaves it.
        auto body = contracts::Fingerprint::sha256(text(c.tasks, uid, "From the server"));
        if (!c.deletion) {
            const auto edited = blob_for_row(text(c.tasks, uid, "Edited here"));
            exec(std::string("UPDATE blobs SET refcount=refcount-1 WHERE hash=x'") + body.hex() +
                 "';UPDATE " + tables[f] + " SET " + bodies[f] + "=x'" + edited.hex() + "'," + titles[f] +
                 "='Edited here' WHERE id=" + item + ";");
            body = edited;
        }
        const records::CollaborationOperation change{
            .version = 1,
            .item = id(std::stoll(item)),
            .tasks = c.tasks,
            .delete_item = c.deletion,
            .collection = on_server(workspace, collections[f]),
            .existing = on_server(workspace, collections[f] + uid, "e1"),
            .blob = body};
        exec("UPDATE blobs SET refcount=refcount+1 WHERE hash=x'" + body.hex() + "';" +
             "INSERT INTO local_ops(id,account_id,kind,payload_json,state,attempts,created_at) VALUES(" +
             std::to_string(op) + "," + std::to_string(workspace) + ",'" +
             records::to_json(*records::collaboration_kind(change)) + "','" + records::to_json(change) +
             "','" + c.state + "'," + (std::string_view(c.state) == "inflight" ? "1" : "0") + ",0);");
        const auto changed_here = row();

        EXPECT_EQ(server_batch(c.tasks, uid, "e2", "Changed on the server"),
                  "Conflict(\"Pending collaboration changes must finish before inbound synchronization\")");
        EXPECT_EQ(row(), changed_here);
        EXPECT_EQ(server_batch(!c.tasks, std::nullopt), "ok");

        // The replay settled the change.
        exec("UPDATE local_ops SET state='done' WHERE id=" + std::to_string(op) +
             ";UPDATE blobs SET refcount=refcount-1 WHERE hash=x'" + body.hex() + "';");
        ASSERT_EQ(server_batch(c.tasks, uid, "e2", "Changed on the server"), "ok");
        EXPECT_TRUE(row().starts_with("e2|Changed on the server|")) << row();
    }
}

TEST_F(CollaborationSyncTest, AChangeTheServerRejectedKeepsTheLocalContentAndHoldsInboundSync) {
    add_server_event(5, 20, "standup", "/cal/standup.ics", "e1");
    auto lease = queued_and_claimed_deletion(5);
    ASSERT_TRUE(lease);
    ASSERT_EQ(result_text(lease->reject_collaboration()), "ok");
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(result_text(apply_calendar({calendar_update(
                      std::nullopt, "c2", {event_resource("/cal/standup.ics", "e2", "standup", 0)})})),
                  "Conflict(\"Pending calendar changes must finish before inbound synchronization\")");
        EXPECT_EQ(result_text(collaboration::apply_calendar_catalog(
                      store(), id(workspace), std::vector<contracts::RemoteCalendar>{}, {})),
                  "Conflict(\"Pending calendar changes must finish before inbound synchronization\")");
    }
    EXPECT_EQ(event_rows(), "standup|/cal/standup.ics|e1|NULL|0");
    EXPECT_EQ(query("SELECT count(*) FROM calendars WHERE account_id=2"), "1");
}

// What holds back a family's inbound synchronisation: a change of the family still queued or in flight,
// or one the server refused with a revision conflict (its local content waits to be resolved). A change
// its claim settled as failed because no replay can ever run it holds nothing back, nor does one done.
TEST_F(CollaborationSyncTest, OnlyOpenOrConflictingChangesHoldBackTheirFamily) {
    const std::string calendar_held =
        "Conflict(\"Pending calendar changes must finish before inbound synchronization\")";
    const std::string family_held =
        "Conflict(\"Pending collaboration changes must finish before inbound synchronization\")";
    const struct {
        const char* name;
        records::LocalOpKind kinds[2];
        std::function<std::expected<void, StoreError>(CollaborationSyncTest&)> apply;
        std::string held;
    } families[] = {
        {"events",
         {records::LocalOpKind::UpsertEvent, records::LocalOpKind::DeleteEvent},
         [](auto& t) { return t.apply_calendar({calendar_update(std::nullopt, "c1", {})}); },
         calendar_held},
        {"contacts",
         {records::LocalOpKind::UpsertContact, records::LocalOpKind::DeleteContact},
         [](auto& t) { return t.apply_contacts({address_book_update(std::nullopt, "t1", {})}); },
         family_held},
        {"tasks",
         {records::LocalOpKind::UpsertTask, records::LocalOpKind::DeleteTask},
         [](auto& t) {
             return collaboration::apply_collaboration_sync(
                 t.handle(), id(workspace),
                 {CollaborationUpdate{.collection = on_server(workspace, "/dav/tasks/"),
                                      .name = "Tasks",
                                      .sync_token = "k1",
                                      .tasks = true}},
                 true, readers());
         },
         family_held},
    };
    const struct {
        const char* name;
        const char* state;
        std::string last_error;  // SQL
        bool holds;
    } rows[] = {
        {"queued", "pending", "NULL", true},
        {"in flight", "inflight", "NULL", true},
        {"rejected by a revision conflict", "failed", literal(collaboration::revision_conflict_retained),
         true},
        {"settled as failed by its claim", "failed", literal(collaboration::invalid_replay_target), false},
        {"done", "done", "NULL", false},
    };
    for (const auto& family : families) {
        for (const auto kind : family.kinds) {
            for (const auto& row : rows) {
                SCOPED_TRACE(std::string(family.name) + ", " + records::to_json(kind) + ", " + row.name);
                exec(
                    "DELETE FROM local_ops; UPDATE calendars SET sync_token=NULL; UPDATE addressbooks SET "
                    "sync_token=NULL; UPDATE task_lists SET sync_token=NULL;"
                    "INSERT INTO "
                    "local_ops(id,account_id,kind,payload_json,state,attempts,last_error,created_at) "
                    "VALUES(1,2," +
                    literal(records::to_json(kind)) + ",'{}','" + row.state + "',1," + row.last_error +
                    ",0);");
                EXPECT_EQ(result_text(family.apply(*this)), row.holds ? family.held : "ok");
            }
        }
    }
}

TEST_F(CollaborationSyncTest, BatchesThatDoNotReadAreRefusedWholeWithTheirTexts) {
    exec("INSERT INTO contacts(id,addressbook_id,uid,remote_id) VALUES(500,60,'ann','/dav/ab/ann.vcf');");
    struct Case {
        std::string name;
        std::function<std::expected<void, StoreError>(CollaborationSyncTest&)> apply;
        std::string outcome;
    };
    auto task_batch = [](std::string body) {
        return CollaborationUpdate{.collection = on_server(workspace, "/dav/tasks/"),
                                   .name = "Tasks",
                                   .sync_token = "k1",
                                   .resources = {{.remote = on_server(workspace, "/dav/tasks/a.ics", "e1"),
                                                  .body = std::move(body)}},
                                   .tasks = true};
    };
    const std::vector<Case> cases{
        {"vCard that does not parse",
         [](auto& t) {
             auto update = address_book_update(std::nullopt, "t1", {card("/dav/ab/x.vcf", "e1", "x", "X")});
             update.resources.front().body = "BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD\r\n";
             return t.apply_contacts({update});
         },
         "Invalid(\"Cannot parse remote vCard\")"},
        {"VTODO that does not parse",
         [&](auto& t) {
             return collaboration::apply_collaboration_sync(
                 t.handle(), id(workspace), {task_batch("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")}, true,
                 readers());
         },
         "Invalid(\"Cannot parse remote VTODO\")"},
        {"known resource with another UID",
         [](auto& t) {
             return t.apply_contacts({address_book_update(
                 std::nullopt, "t1", {card("/dav/ab/ann.vcf", "e2", "not-ann", "Ann")})});
         },
         "Conflict(\"Remote resource UID changed\")"},
        {"resource without revision",
         [](auto& t) {
             auto update = address_book_update(std::nullopt, "t1", {card("/dav/ab/x.vcf", "e1", "x", "X")});
             update.resources.front().remote.remote_rev.reset();
             return t.apply_contacts({update});
         },
         "Invalid(\"Invalid collaboration resource\")"},
        {"task list in a contacts batch",
         [&](auto& t) { return t.apply_contacts({task_batch(vtodo_text("a", "A", ":20260101T000000Z"))}); },
         "Invalid(\"Invalid collaboration collection\")"},
        {"201 address books",
         [](auto& t) {
             std::vector<CollaborationUpdate> updates;
             for (int i = 0; i < 201; ++i) {
                 updates.push_back(address_book_update(std::nullopt, "t", {}));
                 updates.back().collection.remote_id = "/dav/" + std::to_string(i) + "/";
             }
             return t.apply_contacts(std::move(updates));
         },
         "Invalid(\"Collaboration sync exceeds limits\")"},
        {"event whose UID differs from its parsed event",
         [](auto& t) {
             auto resource = event_resource("/cal/a.ics", "e1", "a", 0);
             resource.uid = "b";
             return t.apply_calendar({calendar_update(std::nullopt, "c1", {resource})});
         },
         "Invalid(\"Invalid remote calendar resource\")"},
        {"event ending before it starts",
         [](auto& t) {
             auto resource = event_resource("/cal/a.ics", "e1", "a", 5000);
             resource.event.end = *text::Instant::from_unix(4999);
             return t.apply_calendar({calendar_update(std::nullopt, "c1", {resource})});
         },
         "Invalid(\"Invalid remote calendar resource\")"},
        {"event with an empty body",
         [](auto& t) {
             auto resource = event_resource("/cal/a.ics", "e1", "a", 0);
             resource.body.clear();
             return t.apply_calendar({calendar_update(std::nullopt, "c1", {resource})});
         },
         "Invalid(\"Invalid remote calendar resource\")"},
        {"1001 catalog calendars",
         [](auto& t) {
             std::vector<contracts::RemoteCalendar> catalog;
             for (int i = 0; i < 1001; ++i)
                 catalog.push_back(work_calendar("cal-" + std::to_string(i)));
             return collaboration::apply_calendar_catalog(t.handle(), id(workspace), catalog, {});
         },
         "Invalid(\"Calendar catalog exceeds limits\")"},
        {"Local Folders calendars",
         [](auto& t) {
             return collaboration::apply_calendar_catalog(t.handle(), id(local), std::nullopt, {});
         },
         "Forbidden"},
        {"Local Folders address books",
         [](auto& t) {
             auto update = address_book_update(std::nullopt, "t1", {});
             update.collection.account_id = id(local);
             return collaboration::apply_collaboration_sync(t.handle(), id(local), {update}, false,
                                                            readers());
         },
         "Forbidden"},
    };
    // A good card beside the bad one shows that nothing of a refused batch stays.
    for (const auto& c : cases) {
        EXPECT_EQ(result_text(c.apply(*this)), c.outcome) << c.name;
        EXPECT_EQ(query("SELECT count(*) FROM contacts"), "1") << c.name;
        EXPECT_EQ(query("SELECT count(*) FROM tasks"), "0") << c.name;
        EXPECT_EQ(query("SELECT count(*) FROM events"), "0") << c.name;
        EXPECT_EQ(query("SELECT count(*) FROM blobs WHERE refcount<>0"), "0") << c.name;
    }
}

}  // namespace
}  // namespace quorvane::store::testing
