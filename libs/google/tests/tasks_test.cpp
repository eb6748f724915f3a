// Google Tasks: VTODO conversion both ways, and the task operations against the scripted Tasks API.

#include "calendar_fixture.hpp"

#include "quorvane/google/tasks.hpp"

#include <quorvane/ical/transfer.hpp>
#include <quorvane/text/sha256.hpp>

#include <gtest/gtest.h>

namespace quorvane::google {
namespace {

using json::Value;
using quorvane::testing::GoogleTasksScript;

std::string todo(const std::string& inside) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:t1@example.org\r\n"
           "DTSTAMP:20240101T000000Z\r\n" +
           inside + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

TEST(GoogleTaskBody, EachShapeGivesItsGoldenBody) {
    struct Case {
        std::string name;
        std::string ical;
        std::string body;
    };
    const std::vector<Case> cases{
        {"title and a date-only due", todo("SUMMARY:Buy milk\r\nDUE;VALUE=DATE:20240309\r\n"),
         R"j({"completed":null,"due":"2024-03-09T00:00:00.000Z","notes":"","status":"needsAction","title":"Buy milk"})j"},
        {"completed counts as all done",
         todo("SUMMARY:Done\r\nDESCRIPTION:a\\, b\\nc\r\nSTATUS:COMPLETED\r\n"
              "COMPLETED:20240309T140500Z\r\nPERCENT-COMPLETE:40\r\n"),
         R"j({"completed":"2024-03-09T14:05:00+00:00","due":null,"notes":"a, b\nc","status":"completed","title":"Done"})j"},
        {"nothing but a UID, priority 0", todo("PRIORITY:0\r\nSTATUS:NEEDS-ACTION\r\n"),
         R"j({"completed":null,"due":null,"notes":"","status":"needsAction","title":""})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = tasks::task_body(c.ical);
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(json::to_text(*body), c.body);
    }
}

TEST(GoogleTaskBody, RefusesWhatGoogleTasksCannotHold) {
    const std::string shape =
        "Not supported: Google Tasks supports title, notes, date-only due dates and completion";
    const std::string property = "Not supported: This task property cannot be represented by Google safely";
    const std::vector<std::pair<std::string, std::string>> cases{
        {todo("DTSTART;VALUE=DATE:20240301\r\n"), shape},
        {todo("PRIORITY:1\r\n"), shape},
        {todo("STATUS:IN-PROCESS\r\n"), shape},
        {todo("STATUS:CANCELLED\r\n"), shape},
        {todo("STATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:40\r\n"), shape},
        {todo("STATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:100\r\n"), shape},
        {todo("RRULE:FREQ=WEEKLY\r\n"), shape},
        {todo("BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"), shape},
        {todo("X-APPLE-SORT-ORDER:5\r\n"), property},
        {todo("CATEGORIES:Home\r\n"), property},
        {todo("DUE:20240309T120000Z\r\n"), "Not supported: Google Tasks due dates have no time of day"},
        {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
         "Invalid data or provider response: Task UID is required"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto body = tasks::task_body(text);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message(), message);
    }
}

class GoogleTasksTest : public testing::GoogleCalendarTest {
  protected:
    void SetUp() override {
        server_->script([&](quorvane::testing::GmailScript& s) { list_ = s.tasks.add_list("Errands"); });
    }
    void tasks_script(const std::function<void(GoogleTasksScript&)>& change) {
        server_->script([&](quorvane::testing::GmailScript& s) { change(s.tasks); });
    }
    GoogleTasksScript tasks_state() {
        GoogleTasksScript copy;
        tasks_script([&](GoogleTasksScript& s) { copy = s; });
        return copy;
    }
    contracts::Async<std::string> vtodo(Value task) {
        co_return co_await tasks::task_vtodo(provider_, list_, std::move(task));
    }
    contracts::Async<contracts::TaskChanges> sync_list(std::optional<std::string> cursor) {
        co_return co_await provider_->sync_tasks(calendar_ref(list_), std::move(cursor));
    }
    contracts::Async<contracts::ImportOutcome> import_task(std::string text) {
        co_return co_await provider_->import_vtodo(calendar_ref(list_), std::move(text));
    }
    contracts::Async<contracts::RemoteRef> upsert_task(std::string text,
                                                       std::optional<contracts::RemoteRef> existing) {
        co_return co_await provider_->upsert_task(calendar_ref(list_), std::move(text), std::move(existing));
    }
    contracts::Async<void> delete_task(contracts::RemoteRef task) {
        co_return co_await provider_->delete_task(std::move(task));
    }
    contracts::Async<std::vector<contracts::RemoteTaskList>> lists() {
        co_return co_await provider_->list_task_lists();
    }
    std::string marker(const std::string& uid) const {
        return "task-import:" + list_ + ":" + text::to_hex_lower(text::sha256(uid));
    }

    std::string list_;
};

TEST_F(GoogleTasksTest, TasksReadAsVtodoWithAStableUid) {
    const std::string derived = text::to_hex_lower(text::sha256(compound(list_, "T1"))) + "@google-tasks";
    struct Case {
        std::string name;
        std::string task;
        std::string vtodo;  // the lines between BEGIN:VTODO and END:VTODO
    };
    const std::vector<Case> cases{
        {"open with a due date in UTC",
         R"j({"id":"T1","title":"Pay, then; file\nit","notes":"n","status":"needsAction","due":"2024-03-09T00:00:00.000Z"})j",
         "UID:" + derived +
             "\r\nSUMMARY:Pay\\, then\\; "
             "file\\nit\r\nDESCRIPTION:n\r\nSTATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:0\r\n"
             "DUE;VALUE=DATE:20240309\r\n"},
        {"completed, due date in its own offset",
         R"j({"id":"T1","status":"completed","due":"2024-03-09T23:30:00-05:00","completed":"2024-03-09T15:05:00+01:00"})j",
         "UID:" + derived +
             "\r\nSUMMARY:\r\nDESCRIPTION:\r\nSTATUS:COMPLETED\r\nPERCENT-COMPLETE:100\r\nDUE;VALUE=DATE:"
             "20240309\r\n"
             "COMPLETED:20240309T140500Z\r\n"},
        {"a subtask: its parent, position and links are Google's own and not carried",
         R"j({"kind":"tasks#task","id":"T1","etag":"\"LTE1\"","title":"Step","updated":"2024-06-01T00:00:00.000Z",
             "selfLink":"https://tasks.example/T1","parent":"P0","position":"00000000000000000001",
             "links":[{"type":"email","description":"Mail","link":"https://mail.example/m1"}],
             "webViewLink":"https://tasks.example/view/T1","status":"needsAction","hidden":true})j",
         "UID:" + derived +
             "\r\nSUMMARY:Step\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = run(vtodo(parsed(c.task)));
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text,
                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Google//EN\r\nBEGIN:VTODO\r\n" +
                      c.vtodo + "END:VTODO\r\nEND:VCALENDAR\r\n");
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->records.insert_or_assign("task-canonical:" + compound(list_, "T1"),
                                         parsed(R"j({"uid":"mine@x"})j"));
    }
    auto kept = run(vtodo(parsed(R"j({"id":"T1"})j")));
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("\r\nUID:mine@x\r\n"), std::string::npos);

    const std::vector<std::pair<std::string, std::string>> refusals{
        {R"j({"title":"no id"})j", "Invalid data or provider response: Incomplete Google response"},
        {R"j({"id":"T1","due":"soon"})j", "Invalid data or provider response: Invalid Google task date"},
        {R"j({"id":"T1","completed":"2024-13-01T00:00:00Z"})j",
         "Invalid data or provider response: Invalid Google task completion date"},
    };
    for (const auto& [task, message] : refusals) {
        auto text = run(vtodo(parsed(task)));
        ASSERT_FALSE(text) << task;
        EXPECT_EQ(text.error().message(), message);
    }
}

TEST_F(GoogleTasksTest, ListsAndSynchronisationSeeEveryTaskAndTheRemovedOnes) {
    std::string done, hidden, gone, open;
    tasks_script([&](GoogleTasksScript& s) {
        s.add_list("");
        s.lists.back().resource.as_object()->erase("title");
        open = s.add_task(list_, parsed(R"j({"title":"Open"})j"));
        done = s.add_task(
            list_, parsed(R"j({"title":"Done","status":"completed","completed":"2024-03-01T10:00:00Z"})j"));
        hidden = s.add_task(list_, parsed(R"j({"title":"Cleared","status":"completed","hidden":true})j"));
        gone = s.add_task(list_, parsed(R"j({"title":"Deleted","deleted":true})j"));
        s.page_size = 2;
    });
    const auto listed = run(lists());
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].remote.remote_id, list_);
    EXPECT_EQ((*listed)[0].name, "Errands");
    EXPECT_EQ((*listed)[1].name, "");
    EXPECT_TRUE((*listed)[1].can_write);
    EXPECT_EQ((*listed)[1].colour, std::nullopt);

    const auto first = run(sync_list(std::nullopt));
    ASSERT_TRUE(first) << first.error().message();
    std::vector<std::string> ids;
    for (const auto& task : first->created)
        ids.push_back(task.remote.remote_id);
    EXPECT_EQ(ids, (std::vector<std::string>{compound(list_, open), compound(list_, done),
                                             compound(list_, hidden)}));
    EXPECT_TRUE(first->removed.empty());

    const auto removed = run(delete_task(event_ref(list_, done)));
    ASSERT_TRUE(removed) << removed.error().message();
    const auto again = run(delete_task(event_ref(list_, done)));
    EXPECT_TRUE(again) << again.error().message();
    const auto second = run(sync_list(first->checkpoint));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->created.size(), 2u);
    EXPECT_EQ(second->removed, std::vector<std::string>{compound(list_, done)});

    const auto bare = run(delete_task(calendar_ref(done)));
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(), "Invalid data or provider response: Invalid Google resource reference");
}

TEST_F(GoogleTasksTest, ImportsAreMadeOnceAndReadBackWithTheirUid) {
    auto clock = use_manual_clock();
    const std::string text =
        todo("SUMMARY:Buy milk\r\nDESCRIPTION:Two litres\r\nDUE;VALUE=DATE:20240309\r\n");
    const auto first = run(import_task(text));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->already_present());
    const auto second = run(import_task(text));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->already_present());
    EXPECT_EQ(second->target, first->target);
    EXPECT_EQ(tasks_state().inserts, 1u);

    // The task reads back with the UID it was written with, and holds what the text held.
    const auto synced = run(sync_list(std::nullopt));
    ASSERT_TRUE(synced) << synced.error().message();
    ASSERT_EQ(synced->created.size(), 1u);
    EXPECT_TRUE(ical::transfer::tasks_match(text, synced->created[0].vtodo)) << synced->created[0].vtodo;

    // Deleted on Google since: the receipt names a task that is gone.
    ASSERT_TRUE(run(delete_task(first->target)));
    const auto after_delete = run(import_task(text));
    ASSERT_FALSE(after_delete);
    EXPECT_EQ(after_delete.error().message(), "Item not found");
}

TEST_F(GoogleTasksTest, PendingReservationsHoldUntilTheyExpireUnlessTheTaskIsThere) {
    auto clock = use_manual_clock();
    // A task made on Google itself carries its derived UID: importing that UID finds it.
    std::string native;
    tasks_script(
        [&](GoogleTasksScript& s) { native = s.add_task(list_, parsed(R"j({"title":"Native"})j")); });
    const std::string derived = text::to_hex_lower(text::sha256(compound(list_, native))) + "@google-tasks";
    const auto found = run(import_task("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:" + derived +
                                       "\r\nSUMMARY:Native\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->already_present());
    EXPECT_EQ(found->target.remote_id, compound(list_, native));
    {
        std::lock_guard lock(state_->mutex);
        EXPECT_FALSE(state_->records.contains(marker(derived)));
        state_->records.insert_or_assign(marker("t1@example.org"),
                                         parsed(R"j({"pending":true,"reserved_at":1700000000})j"));
    }
    const std::string text = todo("SUMMARY:Lost\r\n");
    const auto early = run(import_task(text));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "Item changed or conflicts with existing data");
    EXPECT_EQ(tasks_state().inserts, 0u);
    clock->advance(std::chrono::minutes(15));
    const auto retried = run(import_task(text));
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_FALSE(retried->already_present());
    EXPECT_EQ(tasks_state().inserts, 1u);
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(json::to_text(state_->records.at(marker("t1@example.org"))),
              json::to_text(json::to_value(retried->target)));
}

// Google stored a create whose answer never came back: the task holds the content it was sent and
// no UID. Before and after the reservation expires, the retry takes that task as its own and writes
// nothing; a task of other content, or one another write has claimed, is not taken.
TEST_F(GoogleTasksTest, ACreateThatReachedGoogleIsNotMadeAgain) {
    auto clock = use_manual_clock();
    const std::string text = todo("SUMMARY:Arrived\r\nDESCRIPTION:with notes\r\nDUE;VALUE=DATE:20240309\r\n");
    const auto body = tasks::task_body(text);
    ASSERT_TRUE(body) << body.error().message();
    const std::string pending = R"j({"pending":true,"reserved_at":1700000000})j";
    std::string arrived;
    tasks_script([&](GoogleTasksScript& s) {
        // A task of other content and one claimed by an earlier write are left alone.
        s.add_task(list_,
                   parsed(R"j({"title":"Arrived","notes":"other notes","due":"2024-03-09T00:00:00.000Z"})j"));
        const std::string claimed = s.add_task(list_, *body);
        std::lock_guard lock(state_->mutex);
        state_->records.insert_or_assign("task-canonical:" + compound(list_, claimed),
                                         parsed(R"j({"uid":"someone-else@example.org"})j"));
        Value stored = *body;
        std::erase_if(*stored.as_object(), [](const auto& member) { return member.second.is_null(); });
        arrived = s.add_task(list_, std::move(stored));
    });
    for (const auto wait : {std::chrono::minutes(0), std::chrono::minutes(30)}) {
        SCOPED_TRACE(wait.count());
        {
            std::lock_guard lock(state_->mutex);
            state_->records.insert_or_assign(marker("t1@example.org"), parsed(pending));
            state_->records.erase("task-canonical:" + compound(list_, arrived));
        }
        clock->advance(wait);
        const auto found = run(import_task(text));
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_TRUE(found->already_present());
        EXPECT_EQ(found->target.remote_id, compound(list_, arrived));
        EXPECT_EQ(tasks_state().inserts, 0u);
    }
    // It now reads back with the UID it was written with, and the next import finds its receipt.
    auto exported = run(provider_->export_vtodo(event_ref(list_, arrived)));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_TRUE(ical::transfer::tasks_match(text, *exported)) << *exported;
    const auto again = run(import_task(text));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->already_present());
    EXPECT_EQ(again->target.remote_id, compound(list_, arrived));
    EXPECT_EQ(tasks_state().inserts, 0u);

    // Without a reservation the same content is another item's: a new UID is written.
    const auto other = run(import_task(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t2@example.org\r\nSUMMARY:Arrived\r\n"
        "DESCRIPTION:with notes\r\nDUE;VALUE=DATE:20240309\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"));
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_FALSE(other->already_present());
    EXPECT_EQ(tasks_state().inserts, 1u);
}

TEST_F(GoogleTasksTest, UpdatesAreConditionalAndStayInTheirList) {
    std::string id;
    tasks_script([&](GoogleTasksScript& s) { id = s.add_task(list_, parsed(R"j({"title":"Old"})j")); });
    const std::string etag = *tasks_state().task(list_, id)->find("etag")->as_string();
    const auto updated =
        run(upsert_task(todo("SUMMARY:New\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240309T140500Z\r\n"),
                        event_ref(list_, id, etag)));
    ASSERT_TRUE(updated) << updated.error().message();
    const auto snapshot = tasks_state();
    EXPECT_EQ(json::to_text((*snapshot.task(list_, id))["title"]), "\"New\"");
    EXPECT_EQ(json::to_text((*snapshot.task(list_, id))["status"]), "\"completed\"");
    EXPECT_EQ(server_->requests().back().header("If-Match"), etag);

    const std::vector<std::pair<contracts::RemoteRef, std::string>> cases{
        {event_ref(list_, id, etag), "Item changed or conflicts with existing data"},
        {event_ref("another", id), "Item changed or conflicts with existing data"},
    };
    for (const auto& [existing, message] : cases) {
        const auto result = run(upsert_task(todo("SUMMARY:Newer\r\n"), existing));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), message);
    }
}

}  // namespace
}  // namespace quorvane::google
