// A migration from a Microsoft 365 mailbox, read through the Graph provider as a read-only source on
// the scripted Graph server, into a workspace account on the scripted JMAP server, through the
// migration engine: folders with child folders and pages of messages, every message verified and
// arriving byte for byte in the folder of the same path, with its read state; the source only read;
// a second run finds everything present. Calendars are read by the provider's desktop mode (the
// read-only source offers none): a calendar of single, all-day, zoned and HTML events, meetings and
// the occurrences and exceptions of series arrives whole and verified, the source only read.

#include "../jmap_migration/jmap_migration.hpp"

#include <quorvane/graph/calendar.hpp>
#include <quorvane/graph/provider.hpp>
#include <quorvane/jmap/calendar.hpp>
#include <quorvane/testing/fake_graph_server.hpp>

#include <fmt/format.h>

#include <mutex>

namespace quorvane::jmap_migration {
namespace {

using testing::GraphScript;
using testing::JmapScript;

// The tokens of a signed-in account; the sign-in's own source refreshes them, this one never needs to.
class FixedToken final : public contracts::TokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override {
        co_return contracts::SecretString("graph-token-1");
    }
    asio::awaitable<void> invalidate(contracts::SecretString) override { co_return; }
};

class GraphMigrationFakeServers : public ::testing::Test {
  protected:
    std::shared_ptr<graph::GraphProvider> source(bool desktop = false) {
        std::string user;
        graph_server_->script([&](GraphScript& s) { user = s.user_id; });
        tls::Reach reach;
        reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        auto provider = graph::GraphProvider::at_endpoint(
            graph::Endpoint{.base_url = graph_server_->base_url(), .reach = std::move(reach)}, desktop,
            *contracts::LocalId::from_row_id(1), std::move(user), std::make_shared<FixedToken>(),
            runtime_.executor());
        EXPECT_TRUE(provider);
        return *provider;
    }

    rt::Runtime runtime_{2, 1};
    testing::TempDir dir_{"graph-migration"};
    std::unique_ptr<testing::FakeGraphServer> graph_server_ = testing::FakeGraphServer::start();
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
};

// Messages spread over the inbox, a folder below it, a top-level folder and Deleted Items; pages
// of 200 make the inventory follow next links. Their sizes vary as a real mailbox's do: the
// destination looks for an earlier copy among the messages of the same size, and a thousand
// messages of one size would make every import read hundreds of candidates.
constexpr int message_count = 2000;

TEST_F(GraphMigrationFakeServers, EveryMessageArrivesVerifiedInTheFolderOfTheSamePath) {
    graph_server_->script([](GraphScript& s) {
        s.add_folder("AAMk-inbox", "Inbox", {}, "inbox");
        s.add_folder("AAMk-projects", "Projects", "AAMk-inbox");
        s.add_folder("AAMk-notes", "Notes");
        s.add_folder("AAMk-deleted", "Deleted Items", {}, "deleteditems");
        const char* folders[] = {"AAMk-inbox", "AAMk-inbox", "AAMk-projects", "AAMk-notes", "AAMk-deleted"};
        for (int i = 0; i < message_count; ++i) {
            auto properties = GraphScript::message_properties(
                fmt::format("Message {}", i),
                fmt::format("2024-01-{:02}T{:02}:{:02}:00Z", 1 + i % 28, i / 60 % 24, i % 60));
            properties["isRead"] = json::Value(i % 3 == 0);
            s.add_message(folders[i % 5], fmt::format("AAMkAGI2-{:05}", i),
                          fmt::format("From: Bob <bob@fabrikam.example>\r\nTo: ann@contoso.example\r\n"
                                      "Message-ID: <{0}@fabrikam.example>\r\nSubject: Message {0}\r\n"
                                      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nBody {0}\r\n{1}\r\n",
                                      i, std::string(i % 101, '.')),
                          std::move(properties));
        }
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                       testing::mailbox_record("Mt", "Trash", "trash")};
    });
    auto graph = source();
    auto destination = connect(runtime_, *target_server_, 2);

    const auto outcome = migrate(runtime_, dir_.path(), graph, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, static_cast<std::uint64_t>(message_count));
    EXPECT_EQ(outcome.verified, static_cast<std::uint64_t>(message_count));
    EXPECT_EQ(outcome.failed, 0u);

    const auto before = contents(runtime_, *graph);
    const auto after = contents(runtime_, *destination);
    EXPECT_EQ(after.at("Inbox"), before.at("Inbox"));
    EXPECT_EQ(after.at("Inbox/Projects"), before.at("Inbox/Projects"));
    EXPECT_EQ(after.at("Notes"), before.at("Notes"));
    EXPECT_EQ(after.at("Trash"), before.at("Deleted Items"));
    EXPECT_EQ(before.at("Inbox").size(), static_cast<std::size_t>(message_count * 2 / 5));
    std::size_t seen = 0;
    target_server_->script([&](JmapScript& s) {
        for (const auto& email : s.mail_store.emails)
            seen += email.keywords.contains("$seen") ? 1 : 0;
    });
    EXPECT_EQ(seen, static_cast<std::size_t>((message_count + 2) / 3));

    // The source was only read.
    for (const auto& request : graph_server_->requests())
        EXPECT_EQ(request.method, "GET") << request.target;

    testing::TempDir again{"graph-migration-again"};
    const auto second = migrate(runtime_, again.path(), graph, destination);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.already_present, static_cast<std::uint64_t>(message_count));
}

// The calendar: groups of ten items of the calendar view, each a single event, an all-day event,
// a meeting with an HTML body, a tentative event with a reminder kept in another zone, and a
// weekly series seen as five occurrences and one exception that moved and was renamed. Graph's
// calendar view holds the instances of a series, never its master, each under its own iCalUId.
constexpr int calendar_items = 1000;

// The instant `minutes` after 1 March 2024 00:00 UTC as Graph writes a UTC date-time.
std::string graph_time(int minutes) {
    constexpr std::int64_t march_first = 1709251200;  // 2024-03-01T00:00:00Z
    const auto instant = text::Instant::from_unix(march_first + std::int64_t{minutes} * 60);
    return text::format_rfc3339(*instant).substr(0, 19) + ".0000000";
}

json::Value graph_when(int minutes) {
    return json::Value(json::Value::Object{{"dateTime", json::Value(graph_time(minutes))},
                                           {"timeZone", json::Value("UTC")}});
}

json::Value graph_person(std::string name, std::string address) {
    return json::Value(json::Value::Object{{"name", json::Value(std::move(name))},
                                           {"address", json::Value(std::move(address))}});
}

json::Value calendar_item(int n, const std::string& type, int start, int minutes) {
    json::Value::Object object{
        {"id", json::Value(fmt::format("AAMkAGEv-{:05}", n))},
        {"changeKey", json::Value(fmt::format("DwAAABYAAA{}", n))},
        {"iCalUId", json::Value(fmt::format("040000008200E00074C5B7101A82E0080000000{:05}", n))},
        {"type", json::Value(type)},
        {"subject", json::Value(fmt::format("Item {}", n))},
        {"body",
         json::Value(json::Value::Object{{"contentType", json::Value("text")},
                                         {"content", json::Value(fmt::format("Notes; for {}, item", n))}})},
        {"location", json::Value(json::Value::Object{{"displayName", json::Value("Room 4")}})},
        {"start", graph_when(start)},
        {"end", graph_when(start + minutes)},
        {"isAllDay", json::Value(false)},
        {"isCancelled", json::Value(false)},
        {"isOrganizer", json::Value(true)},
        {"showAs", json::Value("busy")},
        {"isReminderOn", json::Value(false)},
        {"hasAttachments", json::Value(false)},
        {"originalStartTimeZone", json::Value("UTC")},
        {"organizer",
         json::Value(json::Value::Object{{"emailAddress", graph_person("Ann", "ann@contoso.example")}})},
        {"attendees", json::Value(json::Value::Array{})},
    };
    return json::Value(std::move(object));
}

void add_calendar(GraphScript& s, int items) {
    s.calendars = {json::Value(json::Value::Object{{"id", json::Value("AAMkCal")},
                                                   {"name", json::Value("Calendar")},
                                                   {"hexColor", json::Value("#40e0d0")},
                                                   {"isDefaultCalendar", json::Value(true)},
                                                   {"canEdit", json::Value(true)}})};
    for (int group = 0; group * 10 < items; ++group) {
        const int day = group * 24 * 60;
        const int n = group * 10;
        s.put_event("AAMkCal", calendar_item(n, "singleInstance", day + 9 * 60, 60));

        auto all_day = calendar_item(n + 1, "singleInstance", (group + 1) * 24 * 60, 24 * 60);
        (*all_day.as_object())["start"] = graph_when(day);
        (*all_day.as_object())["end"] = graph_when(day + 24 * 60);
        (*all_day.as_object())["isAllDay"] = json::Value(true);
        (*all_day.as_object())["showAs"] = json::Value("free");
        s.put_event("AAMkCal", std::move(all_day));

        auto meeting = calendar_item(n + 2, "singleInstance", day + 13 * 60, 30);
        (*meeting.as_object())["body"] = json::Value(json::Value::Object{
            {"contentType", json::Value("html")},
            {"content", json::Value(fmt::format("<html><body><p>Agenda {}</p></body></html>", n))}});
        (*meeting.as_object())["attendees"] = json::Value(json::Value::Array{
            json::Value(json::Value::Object{
                {"type", json::Value("required")},
                {"status", json::Value(json::Value::Object{{"response", json::Value("accepted")}})},
                {"emailAddress", graph_person("Bob", "bob@fabrikam.example")}}),
            json::Value(json::Value::Object{
                {"type", json::Value("optional")},
                {"status", json::Value(json::Value::Object{{"response", json::Value("none")}})},
                {"emailAddress", graph_person("Eve", "eve@fabrikam.example")}})});
        (*meeting.as_object())["onlineMeeting"] = json::Value(
            json::Value::Object{{"joinUrl", json::Value(fmt::format("https://meet.example/{}", n))}});
        s.put_event("AAMkCal", std::move(meeting));

        // Kept in New York by its organiser; Graph answers in UTC as it was asked to.
        auto zoned = calendar_item(n + 3, "singleInstance", day + 19 * 60, 45);
        (*zoned.as_object())["originalStartTimeZone"] = json::Value("Eastern Standard Time");
        (*zoned.as_object())["showAs"] = json::Value("tentative");
        (*zoned.as_object())["isReminderOn"] = json::Value(true);
        (*zoned.as_object())["reminderMinutesBeforeStart"] = json::Value(std::uint64_t{15});
        s.put_event("AAMkCal", std::move(zoned));

        // The series: its master, which the view leaves out, five occurrences a week apart and
        // one exception moved by two hours and renamed.
        auto master = calendar_item(100000 + group, "seriesMaster", day + 8 * 60, 30);
        (*master.as_object())["recurrence"] = json::Value(json::Value::Object{
            {"pattern", json::Value(json::Value::Object{{"type", json::Value("weekly")},
                                                        {"interval", json::Value(std::uint64_t{1})}})},
            {"range",
             json::Value(json::Value::Object{{"type", json::Value("numbered")},
                                             {"numberOfOccurrences", json::Value(std::uint64_t{6})}})}});
        const std::string master_id = *master["id"].as_string();
        s.put_event("AAMkCal", std::move(master));
        for (int k = 0; k < 6; ++k) {
            const bool moved = k == 3;
            auto instance = calendar_item(n + 4 + k, moved ? "exception" : "occurrence",
                                          day + k * 7 * 24 * 60 + (moved ? 10 : 8) * 60, 30);
            (*instance.as_object())["seriesMasterId"] = json::Value(master_id);
            (*instance.as_object())["subject"] = json::Value(moved ? fmt::format("Series {} (moved)", group)
                                                                   : fmt::format("Series {}", group));
            s.put_event("AAMkCal", std::move(instance));
        }
    }
}

// A suite of its own, so that the mailbox and the calendar, each minutes of work under the address
// sanitizer and far more on a loaded machine, have a time limit each.
class GraphCalendarMigrationFakeServers : public GraphMigrationFakeServers {};

TEST_F(GraphCalendarMigrationFakeServers, EveryCalendarItemArrivesVerified) {
    graph_server_->script([](GraphScript& s) { add_calendar(s, calendar_items); });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.extra_capabilities[std::string(jmap::calendar::capability)] = json::Value(json::Value::Object{});
        s.calendar_store.calendars = {testing::JmapCalendarStore::calendar("dcal", "Calendar", true)};
    });
    auto graph = source(true);
    auto destination = connect(runtime_, *target_server_, 2);

    const auto outcome = migrate(runtime_, dir_.path(), graph, destination, true);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, static_cast<std::uint64_t>(calendar_items));
    EXPECT_EQ(outcome.verified, static_cast<std::uint64_t>(calendar_items));
    EXPECT_EQ(outcome.failed, 0u);

    // What the source holds, as the provider reads it, by UID.
    std::map<std::string, std::string> source_texts;
    {
        auto* calendar = graph->calendar();
        ASSERT_NE(calendar, nullptr);
        const contracts::DateRange everything{.start = *text::Instant::from_unix(1704067200),
                                              .end = *text::Instant::from_unix(1767225600)};
        auto changes =
            runtime_.block_on(calendar->sync_calendar(graph->remote("AAMkCal"), std::nullopt, everything));
        ASSERT_TRUE(changes) << changes.error().message();
        for (const auto& event : changes->created)
            source_texts.emplace(event.uid, event.ical);
    }
    ASSERT_EQ(source_texts.size(), static_cast<std::size_t>(calendar_items));

    expect_stored_events_match(runtime_, *target_server_, *destination, destination->account_id(),
                               source_texts, calendar_items);
    if (HasFatalFailure()) return;
    // The destination stores an event for each UID of the source, so the source's texts tell the
    // occurrences stored.
    std::size_t occurrences = 0;
    for (const auto& [uid, text] : source_texts)
        occurrences += text.find(graph::calendar::occurrence_mark) != std::string::npos ? 1 : 0;
    EXPECT_EQ(occurrences, static_cast<std::size_t>(calendar_items / 10 * 6));

    // The source was only read.
    for (const auto& request : graph_server_->requests())
        EXPECT_EQ(request.method, "GET") << request.target;

    testing::TempDir again{"graph-calendar-again"};
    const auto second = migrate(runtime_, again.path(), graph, destination, true);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.already_present, static_cast<std::uint64_t>(calendar_items));
}

}  // namespace
}  // namespace quorvane::jmap_migration
