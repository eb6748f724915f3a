// A Microsoft 365 calendar on the scripted Graph server in which the provider's event converter
// refuses one event (a reminder beyond the four weeks it accepts), migrated through the engine into
// the scripted JMAP destination: the refused event fails alone with the converter's text, the others
// arrive verified, and the run never waits on the source as on a server it cannot reach.

#include "../jmap_migration/jmap_migration.hpp"
#include "graph_source.hpp"

#include <quorvane/graph/provider.hpp>
#include <quorvane/testing/fake_graph_server.hpp>

#include <map>
#include <string>

namespace quorvane::jmap_migration {
namespace {

using testing::GraphScript;
using testing::JmapScript;

// An event of the calendar view as Graph answers it, in UTC as the provider asks.
json::Value graph_event(const std::string& id, const std::string& subject, const std::string& start,
                        const std::string& end) {
    const auto when = [](const std::string& at) {
        return json::Value(
            json::Value::Object{{"dateTime", json::Value(at)}, {"timeZone", json::Value("UTC")}});
    };
    return json::Value(json::Value::Object{
        {"id", json::Value(id)},
        {"changeKey", json::Value("DwAAABYAAA" + id)},
        {"iCalUId", json::Value("040000008200E00074C5B7101A82E008" + id)},
        {"type", json::Value("singleInstance")},
        {"subject", json::Value(subject)},
        {"body", json::Value(json::Value::Object{{"contentType", json::Value("text")},
                                                 {"content", json::Value("Notes for " + subject)}})},
        {"start", when(start)},
        {"end", when(end)},
        {"isAllDay", json::Value(false)},
        {"isCancelled", json::Value(false)},
        {"showAs", json::Value("busy")},
        {"isReminderOn", json::Value(false)},
        {"hasAttachments", json::Value(false)},
        {"attendees", json::Value(json::Value::Array{})},
    });
}

class GraphBadItemMigration : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};
    testing::TempDir dir_{"graph-bad-items"};
    std::unique_ptr<testing::FakeGraphServer> graph_server_ = testing::FakeGraphServer::start();
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
};

TEST_F(GraphBadItemMigration, ARefusedEventFailsAloneAndTheRestArrives) {
    graph_server_->script([](GraphScript& s) {
        s.calendars = {json::Value(json::Value::Object{{"id", json::Value("AAMkCal")},
                                                       {"name", json::Value("Calendar")},
                                                       {"isDefaultCalendar", json::Value(true)},
                                                       {"canEdit", json::Value(true)}})};
        s.put_event("AAMkCal", graph_event("AAMkEv1", "Planning", "2024-03-04T09:00:00.0000000",
                                           "2024-03-04T10:00:00.0000000"));
        auto reminded = graph_event("AAMkEv2", "Conference", "2024-04-10T07:00:00.0000000",
                                    "2024-04-12T16:00:00.0000000");
        (*reminded.as_object())["isReminderOn"] = json::Value(true);
        (*reminded.as_object())["reminderMinutesBeforeStart"] = json::Value(std::uint64_t{50000});
        s.put_event("AAMkCal", std::move(reminded));
        s.put_event("AAMkCal", graph_event("AAMkEv3", "Review", "2024-03-06T13:00:00.0000000",
                                           "2024-03-06T13:30:00.0000000"));
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        offer_calendar(s);
    });
    auto graph = scripted_graph_source(runtime_, *graph_server_, true);
    auto destination = connect(runtime_, *target_server_, 2);

    auto started = start(runtime_, dir_.path(), graph, destination, true);
    const auto outcome = drive_without_waiting(runtime_, started);
    EXPECT_EQ(outcome.state, "completed_with_errors");
    EXPECT_EQ(outcome.total, 3u);
    EXPECT_EQ(outcome.verified, 2u);
    EXPECT_EQ(outcome.failed, 1u);
    auto failures = runtime_.block_on(migration::journal::failed_items(started.journal, started.run));
    ASSERT_TRUE(failures) << failures.error().message();
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ(failures->front().source_id, "AAMkEv2");
    EXPECT_EQ(failures->front().reason,
              "Invalid data or provider response: Invalid Microsoft Graph response or continuation");

    // The two others hold at the destination what the source hands out for them.
    const contracts::DateRange everything{.start = *text::Instant::from_unix(1704067200),
                                          .end = *text::Instant::from_unix(1767225600)};
    auto changes = runtime_.block_on(
        graph->calendar()->sync_calendar(graph->remote("AAMkCal"), std::nullopt, everything));
    ASSERT_TRUE(changes) << changes.error().message();
    std::map<std::string, std::string> source_texts;
    for (const auto& event : changes->created)
        source_texts.emplace(event.uid, event.ical);
    expect_stored_events_match(runtime_, *target_server_, *destination, destination->account_id(),
                               source_texts, 2);
}

}  // namespace
}  // namespace quorvane::jmap_migration
