// Calendar synchronisation within a window: the window route in chunks for any calendar, the delta
// route for the remembered default calendar, and the cursors of both.

#include "graph_fixture.hpp"

#include "quorvane/graph/calendar.hpp"
#include "quorvane/graph/cursor.hpp"

namespace quorvane::graph {
namespace {

using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

using GraphCalendarSync = GraphFakeServerTest;

json::Value timed_event(std::string id, std::string start, std::string end, std::string subject = "Event") {
    return json::Value(json::Value::Object{
        {"id", json::Value(std::move(id))},
        {"changeKey", json::Value("ck")},
        {"iCalUId", json::Value("ical-" + subject)},
        {"subject", json::Value(subject)},
        {"start", json::Value(json::Value::Object{{"dateTime", json::Value(std::move(start))},
                                                  {"timeZone", json::Value("UTC")}})},
        {"end", json::Value(json::Value::Object{{"dateTime", json::Value(std::move(end))},
                                                {"timeZone", json::Value("UTC")}})},
        {"isAllDay", json::Value(false)},
    });
}

json::Value calendar_object(std::string id, bool is_default) {
    return json::Value(json::Value::Object{{"id", json::Value(std::move(id))},
                                           {"name", json::Value("Calendar")},
                                           {"isDefaultCalendar", json::Value(is_default)}});
}

contracts::DateRange window(std::string_view from, std::string_view to) {
    return contracts::DateRange{.start = *text::parse_rfc3339(from), .end = *text::parse_rfc3339(to)};
}

std::vector<std::string> ids_of(const contracts::CalendarChanges& changes) {
    std::vector<std::string> out;
    for (const auto& e : changes.created)
        out.push_back(e.remote.remote_id);
    return out;
}

TEST(GraphCalendarWindowText, OffsetAndFractionDigits) {
    EXPECT_EQ(calendar::window_text(*text::parse_rfc3339("2025-01-01T00:00:00Z")),
              "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(calendar::window_text(*text::parse_rfc3339("2025-01-01T00:00:00.5Z")),
              "2025-01-01T00:00:00.500+00:00");
    EXPECT_EQ(calendar::window_text(*text::parse_rfc3339("2025-01-01T00:00:00.000001Z")),
              "2025-01-01T00:00:00.000001+00:00");
    EXPECT_EQ(calendar::window_text(*text::parse_rfc3339("2025-01-01T00:00:00.000000001Z")),
              "2025-01-01T00:00:00.000000001+00:00");
}

TEST_F(GraphCalendarSync, WindowRouteListsAndComparesWithTheCursor) {
    server_->script([](GraphScript& s) {
        s.calendars = {calendar_object("C1", true), calendar_object("C2", false)};
        s.put_event("C2",
                    timed_event("e2", "2024-06-03T09:00:00.0000000", "2024-06-03T10:00:00.0000000", "b"));
        s.put_event("C2",
                    timed_event("e1", "2024-06-04T09:00:00.0000000", "2024-06-04T10:00:00.0000000", "a"));
        s.put_event("C2", timed_event("outside", "2024-08-04T09:00:00", "2024-08-04T10:00:00"));
        s.put_event("C1", timed_event("other-calendar", "2024-06-04T09:00:00", "2024-06-04T10:00:00"));
        s.page_size = 1;
    });
    const auto june = window("2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z");
    auto first = run(desktop_->sync_calendar(ref("C2"), std::nullopt, june));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_TRUE(first->updated.empty());
    EXPECT_TRUE(first->removed.empty());
    auto cursor = read_calendar_cursor(first->checkpoint);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->from, "2024-06-01T00:00:00+00:00");
    EXPECT_EQ(cursor->ids, (std::set<std::string>{"e1", "e2"}));
    const auto sent = requests_to("/v1.0/me/calendars/C2/calendarView");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(
        sent[0].target.starts_with("/v1.0/me/calendars/C2/calendarView?startDateTime=2024-06-01T00%3A00%3A00%"
                                   "2B00%3A00&endDateTime=2024-07-01T00%3A00%3A00%2B00%3A00&%24top=200&%"
                                   "24expand="));

    server_->script([](GraphScript& s) { s.delete_event("e2"); });
    auto second = run(desktop_->sync_calendar(ref("C2"), first->checkpoint, june));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"e1"}));
    EXPECT_EQ(second->removed, (std::vector<std::string>{"e2"}));

    // The cursor names its window, calendar, user and account.
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C2"), second->checkpoint,
                                          window("2024-06-01T00:00:00Z", "2024-07-02T00:00:00Z"))),
              std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C1"), second->checkpoint, june)), std::unexpected(invalid()));
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C2"), "not json", june)), std::unexpected(invalid()));
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C2"), std::string(max_calendar_cursor_bytes + 1, ' '), june)),
              std::unexpected(invalid()));
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C2"), std::nullopt,
                                          window("2024-06-01T00:00:00Z", "2024-06-01T00:00:00Z"))),
              std::unexpected(invalid()));
    EXPECT_EQ(run(provider_->sync_calendar(ref("C2"), std::nullopt, june)),
              std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source")));
}

TEST_F(GraphCalendarSync, LongWindowsAreAskedForInChunks) {
    server_->script([](GraphScript& s) {
        s.calendars = {calendar_object("C2", false)};
        // Spans the border between the two chunks, so both answer it.
        s.put_event("C2", timed_event("border", "2028-12-29T09:00:00", "2028-12-30T10:00:00"));
    });
    // 1,826 days: one chunk of 1,825 days and one of a day.
    const auto range = window("2024-01-01T00:00:00Z", "2028-12-31T00:00:00Z");
    auto changes = run(desktop_->sync_calendar(ref("C2"), std::nullopt, range));
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(ids_of(*changes), (std::vector<std::string>{"border"}));
    const auto chunks = requests_to("/v1.0/me/calendars/C2/calendarView");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_NE(chunks[0].target.find("endDateTime=2028-12-30T00%3A00%3A00%2B00%3A00"), std::string::npos);
    EXPECT_NE(chunks[1].target.find("startDateTime=2028-12-30T00%3A00%3A00%2B00%3A00"), std::string::npos);
    // 1,825 days are one chunk.
    ASSERT_TRUE(run(desktop_->sync_calendar(ref("C2"), std::nullopt,
                                            window("2024-01-01T00:00:00Z", "2028-12-30T00:00:00Z"))));
    EXPECT_EQ(requests_to("/v1.0/me/calendars/C2/calendarView").size(), 3u);

    // The same event answered differently by the two chunks.
    server_->http().queue_fault("/v1.0/me/calendars/C2/calendarView", FakeFault{});
    server_->http().queue_fault(
        "/v1.0/me/calendars/C2/calendarView",
        FakeFault{.reply = FakeReply{.body = R"({"value":[)" +
                                             json::to_text(timed_event("border", "2028-12-29T09:00:00",
                                                                       "2028-12-30T10:00:00", "changed")) +
                                             "]}"}});
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C2"), std::nullopt, range)),
              std::unexpected(ProviderError::conflict()));
}

TEST_F(GraphCalendarSync, DefaultCalendarGoesThroughTheDeltaQuery) {
    auto store = std::make_shared<MemoryGraphState>();
    store->records["calendar-uid:e1"] = json::Value("our-uid-1");
    auto provider = GraphProvider::with_state(desktop_, store);
    server_->script([](GraphScript& s) {
        s.calendars = {calendar_object("C1", true)};
        for (const char* id : {"e3", "e1", "e2"})
            s.put_event("C1", timed_event(id, "2024-06-03T09:00:00", "2024-06-03T10:00:00", id));
        s.page_size = 2;
    });
    const auto june = window("2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z");
    // Before a listing names it the default, the window route serves it.
    ASSERT_TRUE(run(provider->sync_calendar(ref("C1"), std::nullopt, june)));
    EXPECT_TRUE(requests_to("/v1.0/me/calendarView/delta").empty());
    ASSERT_TRUE(run(provider->list_calendars()));

    auto first = run(provider->sync_calendar(ref("C1"), std::nullopt, june));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_EQ(first->created[0].uid, "our-uid-1");
    EXPECT_EQ(first->created[1].uid, "ical-e2");
    const auto delta = requests_to("/v1.0/me/calendarView/delta");
    ASSERT_EQ(delta.size(), 2u);
    EXPECT_EQ(delta[0].target,
              "/v1.0/me/calendarView/"
              "delta?startDateTime=2024-06-01T00%3A00%3A00%2B00%3A00&endDateTime=2024-07-01T00%"
              "3A00%3A00%2B00%3A00");
    auto cursor = read_delta_cursor(first->checkpoint);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->ids, (std::set<std::string>{"e1", "e2", "e3"}));

    server_->script([](GraphScript& s) {
        s.delete_event("e2");
        s.put_event("C1", timed_event("e3", "2024-06-05T09:00:00", "2024-06-05T10:00:00", "moved"));
    });
    auto second = run(provider->sync_calendar(ref("C1"), first->checkpoint, june));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"e3"}));
    EXPECT_EQ(second->removed, (std::vector<std::string>{"e2"}));
    EXPECT_EQ(read_delta_cursor(second->checkpoint)->ids, (std::set<std::string>{"e1", "e3"}));

    EXPECT_EQ(run(provider->sync_calendar(ref("C1"), "not json", june)),
              std::unexpected(ProviderError::conflict()));
    EXPECT_EQ(run(provider->sync_calendar(ref("C1"), second->checkpoint,
                                          window("2024-06-01T00:00:00Z", "2024-06-30T00:00:00Z"))),
              std::unexpected(ProviderError::conflict()));
}

TEST_F(GraphCalendarSync, DeltaElementsInOrder) {
    server_->script([](GraphScript& s) { s.calendars = {calendar_object("C1", true)}; });
    ASSERT_TRUE(run(desktop_->list_calendars()));
    const std::string path = "/v1.0/me/calendarView/delta";
    const std::string link = server_->origin() + path;
    const auto event = [](std::string id) {
        return json::to_text(timed_event(id, "2024-06-03T09:00:00", "2024-06-03T10:00:00", id));
    };
    const auto removed = [](std::string id) {
        return R"({"id":")" + id + R"(","@removed":{"reason":"deleted"}})";
    };
    // Unknown removal: nothing; removed and listed again: listed; listed and then removed in the
    // same pass: known by then, so removed and its change dropped.
    server_->http().queue_fault(
        path, FakeFault{.reply = FakeReply{
                            .body = R"({"value":[)" + removed("nobody") + "," + removed("back") + "," +
                                    event("back") + "," + event("brief") + "," + removed("brief") +
                                    R"(],"@odata.deltaLink":")" + link + R"(?$deltatoken=5"})"}});
    const auto june = window("2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z");
    auto changes = run(desktop_->sync_calendar(ref("C1"), std::nullopt, june));
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(ids_of(*changes), (std::vector<std::string>{"back"}));
    EXPECT_EQ(changes->removed, (std::vector<std::string>{"brief"}));

    server_->http().queue_fault(path, FakeFault{.reply = FakeReply{.body = R"({"value":[]})"}});
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C1"), std::nullopt, june)), std::unexpected(invalid()));
}

TEST_F(GraphCalendarSync, AKnownEventRemovedAndListedAgainInOnePassStays) {
    server_->script([](GraphScript& s) { s.calendars = {calendar_object("C1", true)}; });
    ASSERT_TRUE(run(desktop_->list_calendars()));
    const std::string path = "/v1.0/me/calendarView/delta";
    const std::string link = server_->origin() + path;
    const std::string event =
        json::to_text(timed_event("back", "2024-06-03T09:00:00", "2024-06-03T10:00:00", "back"));
    const auto june = window("2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z");
    server_->http().queue_fault(
        path, FakeFault{.reply = FakeReply{.body = R"({"value":[)" + event + R"(],"@odata.deltaLink":")" +
                                                   link + R"(?$deltatoken=1"})"}});
    auto first = run(desktop_->sync_calendar(ref("C1"), std::nullopt, june));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(read_delta_cursor(first->checkpoint)->ids, (std::set<std::string>{"back"}));

    // The cursor knows the event: its removal counts, and then it is listed again in the same pass
    // (moved out of the window and back, say). It is still there, so it must not be reported gone.
    server_->http().queue_fault(
        path,
        FakeFault{
            .reply = FakeReply{
                .body =
                    R"({"value":[{"@odata.type":"#microsoft.graph.event","id":"back","@removed":{"reason":"deleted"}},)" +
                    event + R"(],"@odata.deltaLink":")" + link + R"(?$deltatoken=2"})"}});
    auto second = run(desktop_->sync_calendar(ref("C1"), first->checkpoint, june));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"back"}));
    EXPECT_TRUE(second->removed.empty());
    EXPECT_EQ(read_delta_cursor(second->checkpoint)->ids, (std::set<std::string>{"back"}));
}

// An event the converter refuses (a reminder beyond four weeks) is handed out as refused, on either
// route, and stays in the cursor: it is in the calendar, not removed. One without an id still fails
// the listing, as nothing could name its failure.
TEST_F(GraphCalendarSync, ARefusedEventIsNamedAloneOnBothRoutes) {
    const auto refused_event = [](std::string id, std::string start, std::string end) {
        json::Value event = timed_event(std::move(id), std::move(start), std::move(end), "refused");
        (*event.as_object())["isReminderOn"] = json::Value(true);
        (*event.as_object())["reminderMinutesBeforeStart"] = json::Value(std::uint64_t{40321});
        return event;
    };
    server_->script([&](GraphScript& s) {
        s.calendars = {calendar_object("C1", true), calendar_object("C2", false)};
        for (const char* calendar : {"C1", "C2"}) {
            s.put_event(calendar, timed_event(std::string(calendar) + "-a", "2024-06-03T09:00:00",
                                              "2024-06-03T10:00:00", std::string(calendar) + "a"));
            // Spans the border of the window's two chunks, so that both answer it.
            s.put_event(calendar, refused_event(std::string(calendar) + "-bad", "2028-12-29T09:00:00",
                                                "2028-12-30T10:00:00"));
            s.put_event(calendar, timed_event(std::string(calendar) + "-z", "2024-06-04T09:00:00",
                                              "2024-06-04T10:00:00", std::string(calendar) + "z"));
        }
    });
    ASSERT_TRUE(run(desktop_->list_calendars()));
    const auto range = window("2024-01-01T00:00:00Z", "2028-12-31T00:00:00Z");

    auto windowed = run(desktop_->sync_calendar(ref("C2"), std::nullopt, range));
    ASSERT_TRUE(windowed) << windowed.error().message();
    EXPECT_EQ(requests_to("/v1.0/me/calendars/C2/calendarView").size(), 2u);
    EXPECT_EQ(ids_of(*windowed), (std::vector<std::string>{"C2-a", "C2-z"}));
    EXPECT_EQ(windowed->refused,
              (std::vector<contracts::RefusedItem>{{.remote = contracts::RemoteRef{.account_id = account(),
                                                                                   .remote_id = "C2-bad",
                                                                                   .remote_rev = "ck"},
                                                    .error = invalid()}}));
    EXPECT_EQ(read_calendar_cursor(windowed->checkpoint)->ids,
              (std::set<std::string>{"C2-a", "C2-bad", "C2-z"}));

    auto delta = run(desktop_->sync_calendar(ref("C1"), std::nullopt, range));
    ASSERT_TRUE(delta) << delta.error().message();
    EXPECT_FALSE(requests_to("/v1.0/me/calendarView/delta").empty());
    EXPECT_EQ(ids_of(*delta), (std::vector<std::string>{"C1-a", "C1-z"}));
    ASSERT_EQ(delta->refused.size(), 1u);
    EXPECT_EQ(delta->refused.front().remote.remote_id, "C1-bad");
    EXPECT_EQ(delta->refused.front().error, invalid());
    EXPECT_EQ(read_delta_cursor(delta->checkpoint)->ids, (std::set<std::string>{"C1-a", "C1-bad", "C1-z"}));

    json::Value nameless = refused_event("x", "2024-06-03T09:00:00", "2024-06-03T10:00:00");
    nameless.as_object()->erase("id");
    server_->http().queue_fault(
        "/v1.0/me/calendars/C2/calendarView",
        FakeFault{.reply = FakeReply{.body = R"({"value":[)" + json::to_text(nameless) + "]}"}});
    EXPECT_EQ(run(desktop_->sync_calendar(ref("C2"), std::nullopt,
                                          window("2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z"))),
              std::unexpected(invalid()));
}

}  // namespace
}  // namespace quorvane::graph
