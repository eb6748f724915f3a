// A desktop account's calendars and event reads against the scripted server: the listing and the
// default calendar it remembers, one event as iCalendar, and what an export refuses.

#include "graph_fixture.hpp"

#include "quorvane/graph/calendar.hpp"

namespace quorvane::graph {
namespace {

using testing::FakeFault;
using testing::FakeReply;
using testing::GraphScript;

using GraphCalendarRead = GraphFakeServerTest;

json::Value graph_calendar(std::string id, std::string name, bool is_default) {
    return json::Value(json::Value::Object{
        {"id", json::Value(std::move(id))},
        {"name", json::Value(std::move(name))},
        {"hexColor", json::Value("#40e0d0")},
        {"isDefaultCalendar", json::Value(is_default)},
        {"canEdit", json::Value(true)},
        {"owner", json::Value(json::Value::Object{{"name", json::Value("Ann")},
                                                  {"address", json::Value("ann@contoso.example")}})}});
}

json::Value graph_event(std::string id, std::string type, bool attachments) {
    return json::Value(json::Value::Object{
        {"id", json::Value(std::move(id))},
        {"changeKey", json::Value("ck1")},
        {"iCalUId", json::Value("ical-uid")},
        {"type", json::Value(std::move(type))},
        {"hasAttachments", json::Value(attachments)},
        {"subject", json::Value("Sync")},
        {"start", json::Value(json::Value::Object{{"dateTime", json::Value("2024-06-03T09:00:00.0000000")},
                                                  {"timeZone", json::Value("UTC")}})},
        {"end", json::Value(json::Value::Object{{"dateTime", json::Value("2024-06-03T10:00:00.0000000")},
                                                {"timeZone", json::Value("UTC")}})},
        {"isAllDay", json::Value(false)},
        {"singleValueExtendedProperties",
         json::Value(json::Value::Array{json::Value(json::Value::Object{
             {"id", json::Value(calendar::uid_property_id)}, {"value", json::Value("our-uid")}})})},
    });
}

TEST_F(GraphCalendarRead, ListingRemembersTheFirstDefault) {
    server_->script([](GraphScript& s) {
        s.calendars = {graph_calendar("C1", "Birthdays", false), graph_calendar("C2", "Calendar", true),
                       graph_calendar("C3", "Also default", true)};
        s.page_size = 2;
    });
    auto calendars = run(desktop_->list_calendars());
    ASSERT_TRUE(calendars) << calendars.error().message();
    ASSERT_EQ(calendars->size(), 3u);
    EXPECT_EQ((*calendars)[1], (contracts::RemoteCalendar{.remote = ref("C2"),
                                                          .name = "Calendar",
                                                          .colour = "#40e0d0",
                                                          .owner = "ann@contoso.example",
                                                          .is_default = true,
                                                          .writable = true,
                                                          .shared = false}));
    EXPECT_EQ(desktop_->default_calendar(), "C2");
    EXPECT_EQ(requests_to("/v1.0/me/calendars").size(), 2u);

    // A listing that fails halfway keeps what the last one found.
    server_->http().queue_fault(
        "/v1.0/me/calendars",
        FakeFault{.reply = FakeReply{.body = R"({"value":[{"id":"C9","name":"N",)"
                                             R"("isDefaultCalendar":true},{"id":"C8"}]})"}});
    EXPECT_EQ(run(desktop_->list_calendars()), std::unexpected(invalid()));
    EXPECT_EQ(desktop_->default_calendar(), "C2");
    // One without a default clears it.
    server_->script([](GraphScript& s) { s.calendars = {graph_calendar("C1", "Birthdays", false)}; });
    ASSERT_TRUE(run(desktop_->list_calendars()));
    EXPECT_EQ(desktop_->default_calendar(), std::nullopt);

    // A collection that links back to an earlier page would loop.
    server_->http().queue_fault(
        "/v1.0/me/calendars",
        FakeFault{.reply = FakeReply{.body = R"({"value":[],"@odata.nextLink":")" + server_->base_url() +
                                             R"(me/calendars"})"}});
    EXPECT_EQ(run(desktop_->list_calendars()), std::unexpected(invalid()));
}

// A collection is gathered whole before it answers: the answers it reads are bounded in bytes (the
// bound made small here).
TEST_F(GraphCalendarRead, CollectionsAreBoundedInBytes) {
    server_->script([](GraphScript& s) {
        for (int i = 0; i < 5; ++i)
            s.calendars.push_back(graph_calendar("C" + std::to_string(i), std::string(3000, 'n'), i == 0));
        s.page_size = 1;
    });
    Endpoint bounded = endpoint();
    bounded.listing_bytes = 10000;
    std::string user;
    server_->script([&](GraphScript& s) { user = s.user_id; });
    auto provider = GraphProvider::at_endpoint(bounded, true, account(), user, tokens_, runtime_.executor());
    ASSERT_TRUE(provider);
    EXPECT_EQ(run((*provider)->list_calendars()), std::unexpected(ProviderError::too_large(10000)));
    // Pages of some 3,200 bytes: the fourth passes the bound.
    EXPECT_EQ(requests_to("/v1.0/me/calendars").size(), 4u);
    EXPECT_EQ((*provider)->default_calendar(), std::nullopt);
    // Under the bound, the same collection is read whole.
    ASSERT_TRUE(run(desktop_->list_calendars()));
}

TEST_F(GraphCalendarRead, EventsAsICalendarAndWhatAnExportRefuses) {
    server_->script([](GraphScript& s) {
        s.put_event("C1", graph_event("single", "singleInstance", false));
        s.put_event("C1", graph_event("with-files", "singleInstance", true));
        s.put_event("C1", graph_event("occurrence", "occurrence", false));
        s.put_event("C1", graph_event("master", "seriesMaster", false));
    });
    auto fetched = run(desktop_->fetch_event_ical(ref("single")));
    ASSERT_TRUE(fetched) << fetched.error().message();
    // The UID property came with the expansion.
    EXPECT_NE(fetched->find("\r\nUID:our-uid\r\n"), std::string::npos);
    EXPECT_EQ(run(desktop_->export_ical(ref("single"))), *fetched);
    const auto sent = requests_to("/v1.0/me/events/single");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].target,
              "/v1.0/me/events/single?%24expand=singleValueExtendedProperties%28%24filter%3Did+eq+%27String+%"
              "7B1c14a315-3cc3-4cf1-a6a2-d30f9d1beceb%7D+Name+QuorvaneCalendarUid%27%29");

    EXPECT_TRUE(run(desktop_->fetch_event_ical(ref("with-files"))));
    EXPECT_EQ(
        run(desktop_->export_ical(ref("with-files"))),
        std::unexpected(ProviderError::unsupported("Microsoft event attachment or recurring series export")));
    auto occurrence = run(desktop_->fetch_event_ical(ref("occurrence")));
    ASSERT_TRUE(occurrence);
    EXPECT_NE(occurrence->find("X-QUORVANE-GRAPH-OCCURRENCE:TRUE"), std::string::npos);
    EXPECT_EQ(run(desktop_->export_ical(ref("occurrence"))),
              std::unexpected(ProviderError::unsupported("Export the complete recurring series in Outlook")));
    EXPECT_EQ(run(desktop_->fetch_event_ical(ref("master"))),
              std::unexpected(ProviderError::unsupported("Microsoft recurring series export")));
    EXPECT_EQ(
        run(desktop_->export_ical(ref("master"))),
        std::unexpected(ProviderError::unsupported("Microsoft event attachment or recurring series export")));
    // An answer for another event than the one asked for.
    server_->http().queue_fault(
        "/v1.0/me/events/single",
        FakeFault{.reply = FakeReply{.body = json::to_text(graph_event("other", "singleInstance", false))}});
    EXPECT_EQ(run(desktop_->fetch_event_ical(ref("single"))), std::unexpected(invalid()));
    EXPECT_EQ(run(desktop_->fetch_event_ical(ref("gone"))), std::unexpected(ProviderError::not_found()));
}

TEST_F(GraphCalendarRead, ReadOnlySourceAndFreeBusyRefuseBeforeAnyRequest) {
    const auto read_only =
        std::unexpected(ProviderError::unsupported("Read-only Microsoft migration source"));
    EXPECT_EQ(run(provider_->list_calendars()), read_only);
    EXPECT_EQ(run(provider_->fetch_event_ical(ref("e"))), read_only);
    EXPECT_EQ(run(provider_->export_ical(ref("e"))), read_only);
    for (const auto& provider : {provider_, desktop_}) {
        EXPECT_EQ(run(provider->freebusy({"a@b.example"}, contracts::DateRange{})),
                  std::unexpected(ProviderError::unsupported("Microsoft free/busy")));
    }
    auto foreign = ref("e");
    foreign.account_id = *contracts::LocalId::from_row_id(9);
    EXPECT_EQ(run(desktop_->fetch_event_ical(foreign)),
              std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied)));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_NE(desktop_->calendar(), nullptr);
}

}  // namespace
}  // namespace quorvane::graph
