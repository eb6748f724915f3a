// A calendar of 2,000 events on a real CalDAV server (Radicale) migrated through the engine into the
// scripted JMAP destination: single, all-day and zoned events and series with exclusions and
// changed occurrences. Every event must arrive once and hold what its source held, and a second run
// must find everything already there.
//
// The calendar is written straight into Radicale's storage: the same events put one by one would
// take minutes, and the server reads what it finds there as it reads what it was sent.

#include "../jmap_migration/jmap_migration.hpp"
#include "engine_fixture.hpp"

#include <quorvane/dav/provider.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/radicale_storage.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>

namespace quorvane::migration::testing {
namespace {

using quorvane::testing::FakeJmapServer;
using quorvane::testing::JmapCalendarStore;
using quorvane::testing::JmapScript;

constexpr int event_count = 2000;

const std::string berlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
const std::string new_york =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "TZNAME:EDT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:19701101T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// The day `offset` days after 1 January 2024 as YYYYMMDD.
std::string day(int offset) {
    const std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} +
                                        std::chrono::days{offset}};
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

std::string uid_of(int n) {
    return fmt::format("caldav-{}@example.org", n);
}

// Event n of the source calendar; its shape cycles through the kinds a real calendar holds.
std::string event_text(int n) {
    const std::string uid = uid_of(n);
    const int offset = n % 360;
    const std::string head = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n";
    std::string zones;
    std::string body;
    switch (n % 8) {
        case 0:  // all day
            body = head + "DTSTART;VALUE=DATE:" + day(offset) + "\r\nDTEND;VALUE=DATE:" + day(offset + 1) +
                   fmt::format("\r\nSUMMARY:Holiday {}\r\nTRANSP:TRANSPARENT\r\nEND:VEVENT\r\n", n);
            break;
        case 1:  // weekly in Berlin, one occurrence left out, one moved and renamed
            zones = berlin;
            body =
                head + "DTSTART;TZID=Europe/Berlin:" + day(offset) +
                "T090000\r\nDTEND;TZID=Europe/Berlin:" + day(offset) +
                fmt::format("T100000\r\nSUMMARY:Weekly {}\r\nLOCATION:Room 4\r\n", n) +
                "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:" + day(offset + 14) +
                "T090000\r\nEND:VEVENT\r\n" + head + "RECURRENCE-ID;TZID=Europe/Berlin:" + day(offset + 7) +
                "T090000\r\nDTSTART;TZID=Europe/Berlin:" + day(offset + 8) +
                "T110000\r\nDTEND;TZID=Europe/Berlin:" + day(offset + 8) +
                fmt::format("T120000\r\nSUMMARY:Weekly {} (moved)\r\nLOCATION:Room 4\r\nEND:VEVENT\r\n", n);
            break;
        case 2:  // daily in UTC until a date, two occurrences left out
            body = head + "DTSTART:" + day(offset) + "T070000Z\r\nDURATION:PT30M\r\n" +
                   fmt::format("SUMMARY:Stand-up {}\r\n", n) + "RRULE:FREQ=DAILY;UNTIL=" + day(offset + 20) +
                   "T070000Z\r\nEXDATE:" + day(offset + 2) + "T070000Z," + day(offset + 3) +
                   "T070000Z\r\nEND:VEVENT\r\n";
            break;
        case 3:  // New York, with a description that needs escaping
            zones = new_york;
            body = head + "DTSTART;TZID=America/New_York:" + day(offset) +
                   "T140000\r\nDTEND;TZID=America/New_York:" + day(offset) +
                   fmt::format("T153000\r\nSUMMARY:Call {}\r\n", n) +
                   "DESCRIPTION:Agenda: budget\\, hiring\\nNotes follow\r\nEND:VEVENT\r\n";
            break;
        case 4:  // yearly all-day series
            body = head + "DTSTART;VALUE=DATE:" + day(offset) + "\r\nDTEND;VALUE=DATE:" + day(offset + 1) +
                   fmt::format("\r\nSUMMARY:Birthday {}\r\nRRULE:FREQ=YEARLY\r\nEND:VEVENT\r\n", n);
            break;
        case 5:  // monthly in Berlin, one occurrence cancelled, one with another title
            zones = berlin;
            body = head + "DTSTART;TZID=Europe/Berlin:" + day(offset) + "T180000\r\nDURATION:PT2H\r\n" +
                   fmt::format("SUMMARY:Club {}\r\n", n) + "RRULE:FREQ=MONTHLY;COUNT=6\r\nEND:VEVENT\r\n" +
                   head + "RECURRENCE-ID;TZID=Europe/Berlin:" + day(offset) +
                   "T180000\r\nDTSTART;TZID=Europe/Berlin:" + day(offset) +
                   fmt::format("T180000\r\nDURATION:PT2H\r\nSUMMARY:Club {} (first)\r\nEND:VEVENT\r\n", n);
            break;
        default:  // a meeting in UTC with people
            body = head + "DTSTART:" + day(offset) + "T120000Z\r\nDTEND:" + day(offset) + "T130000Z\r\n" +
                   fmt::format("SUMMARY:Meeting {}\r\nLOCATION:Hall\\; east wing\r\n", n) +
                   "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n"
                   "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
                   "ATTENDEE;CN=Eve;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:eve@example.org\r\n"
                   "END:VEVENT\r\n";
            break;
    }
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n" + zones + body +
           "END:VCALENDAR\r\n";
}

class CaldavMigration : public EngineTest {
  protected:
    CaldavMigration() { wait_bound_ = bulk_wait_bound; }

    void SetUp() override {
        auto env = quorvane::testing::load_peer_env("QUORVANE_PEER_RADICALE_BULK");
        ASSERT_TRUE(env) << "QUORVANE_PEER_RADICALE_BULK is not set; run this test through ctest";
        auto& v = env->values;
        ASSERT_FALSE(v["storage"].empty() || v["tls_base_url"].empty() || v["user"].empty());
        std::string origin = v["tls_base_url"];
        if (origin.ends_with('/')) origin.pop_back();
        origin_ = origin;
        storage_ = v["storage"];
        user_ = v["user"];

        auto source = dav::DavProvider::create(
            id(1), runtime_.executor(), tls::Reach{.trust_anchors = tls::TrustAnchors::only(env->ca_pem)});
        contracts::AccountSettings settings{.kind = contracts::AccountKind::CalDav,
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints.emplace("caldav_url", origin + "/");
        auto connected = await(source->connect(
            settings, contracts::Credentials::Password{contracts::SecretString(v["user"]),
                                                       contracts::SecretString(v["password"])}));
        ASSERT_TRUE(connected) << connected.error().message();
        context_.source = source;

        destination_server_->script(jmap_migration::offer_calendar);
        context_.destination = jmap_migration::connect(runtime_, *destination_server_, 2);
        ASSERT_FALSE(HasFailure());
    }

    // The folder name of this test's calendar `label`; every test case runs in a process of its own.
    static std::string calendar_name(const std::string& label) {
        return fmt::format("{}-{}", label, ::getpid());
    }

    // A calendar of this test holding `items` (file name -> text), written into the server's
    // storage; its URL.
    std::string write_calendar(const std::string& label, const std::map<std::string, std::string>& items) {
        const std::string name = calendar_name(label);
        EXPECT_EQ(quorvane::testing::write_radicale_collection(
                      storage_, user_ + "/" + name,
                      "{\"tag\": \"VCALENDAR\", \"D:displayname\": \"" + label +
                          "\", \"C:supported-calendar-component-set\": \"VEVENT\"}",
                      items),
                  "");
        return origin_ + "/" + user_ + "/" + name + "/";
    }

    JmapCalendarStore destination_store() {
        JmapCalendarStore copy;
        destination_server_->script([&](JmapScript& s) { copy = s.calendar_store; });
        return copy;
    }

    // The items of a run that failed, with their errors, for the failure message.
    std::string failures(const std::string& run) {
        return rows("SELECT key||': '||error FROM items WHERE state='failed' AND run=" + run);
    }

    std::string origin_;
    std::string storage_;
    std::string user_;
    std::unique_ptr<FakeJmapServer> destination_server_ = FakeJmapServer::start();
};

TEST_F(CaldavMigration, TwoThousandEventsArriveOnceAndHoldWhatTheSourceHeld) {
    std::map<std::string, std::string> items;
    for (int n = 0; n < event_count; ++n)
        items.emplace(fmt::format("{}.ics", n), event_text(n));
    const std::string calendar = write_calendar("migration", items);
    const auto plan = [&] { return plan_of({selected(DataKind::Calendar, calendar, "Migrated", "dcal")}); };
    const std::string expected = fmt::format("completed|finished|{0}|{0}|0|0", event_count);
    const std::string run = start(plan());
    ASSERT_EQ(step(run), "ok");
    ASSERT_EQ(view(run), expected) << failures(run);

    const JmapCalendarStore stored = destination_store();
    ASSERT_EQ(stored.events.size(), static_cast<std::size_t>(event_count));
    EXPECT_EQ(stored.creates, static_cast<std::size_t>(event_count));
    EXPECT_EQ(stored.updates, 0u);

    // Each stored event, read back from the destination, is its source event by the transfer
    // comparison: overrides, exclusions, zones and all-day dates included.
    auto* destination = context_.destination->calendar();
    std::set<std::string> seen;
    std::size_t series_with_overrides = 0;  // exclusions are overrides in a JMAP event
    for (const auto& [event_id, event] : stored.events) {
        SCOPED_TRACE(event_id);
        const std::string uid = *event["uid"].as_string();
        ASSERT_TRUE(uid.starts_with("caldav-")) << uid;
        const int n = std::stoi(uid.substr(7));
        ASSERT_TRUE(seen.insert(uid).second) << uid << " stored twice";
        if (event.find("recurrenceOverrides") != nullptr) ++series_with_overrides;
        auto exported = await(destination->export_ical(contracts::RemoteRef{id(2), event_id, std::nullopt}));
        ASSERT_TRUE(exported) << exported.error().message();
        auto same = ical::transfer::transfer_matches(event_text(n), *exported);
        ASSERT_TRUE(same) << uid << ": " << same.error().message();
        EXPECT_TRUE(*same) << uid << "\n" << event_text(n) << "\n" << *exported;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(event_count));
    EXPECT_EQ(series_with_overrides, static_cast<std::size_t>(event_count / 8 * 3));

    // A second run finds every event already there and writes nothing.
    const std::string second = start(plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), fmt::format("completed|finished|{0}|{0}|{0}|0", event_count)) << failures(second);
    EXPECT_EQ(destination_store().creates, static_cast<std::size_t>(event_count));
    EXPECT_EQ(destination_store().updates, 0u);
    EXPECT_EQ(destination_store().events.size(), static_cast<std::size_t>(event_count));
}

// An event whose priority a JSCalendar store writes back in another spelling arrives and verifies;
// an event that a JSCalendar store cannot hold as it is fails with its reason, and the rest of its
// calendar arrives.
TEST_F(CaldavMigration, AnEventTheDestinationCannotHoldFailsWithItsReasonAndTheRestVerify) {
    const auto resource = [](const std::string& body) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n" + berlin + body +
               "END:VCALENDAR\r\n";
    };
    const std::map<std::string, std::string> sources = {
        // Stored as priority 9 and written back as PRIORITY:9.
        {"priority.ics",
         resource("BEGIN:VEVENT\r\nUID:caldav-priority@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
                  "DTSTART;VALUE=DATE:20240613\r\nPRIORITY:09\r\nSUMMARY:Urgent\r\nEND:VEVENT\r\n")},
        // The changed instance is named by a date under a timed series: in JSCalendar that names
        // midnight in the series' zone, another instance.
        {"override.ics",
         resource("BEGIN:VEVENT\r\nUID:caldav-override@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
                  "DTSTART;TZID=Europe/Berlin:20240506T100000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n"
                  "SUMMARY:Weekly\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:caldav-override@example.org\r\n"
                  "DTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:20240610\r\nDTSTART:20240612\r\n"
                  "SUMMARY:Weekly, all day\r\nEND:VEVENT\r\n")},
    };
    const std::string calendar = write_calendar("spellings", sources);
    const std::string run = start(plan_of({selected(DataKind::Calendar, calendar, "Spellings", "dcal")}));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|2|1|0|1") << failures(run);
    EXPECT_EQ(rows("SELECT error FROM items WHERE state='failed' AND run=" + run),
              "Not supported: Recurrence instance named in another form than the series' start");

    // The destination holds the event that verified, by the comparison verification uses.
    const JmapCalendarStore stored = destination_store();
    ASSERT_EQ(stored.events.size(), 1u);
    const auto& [event_id, event] = *stored.events.begin();
    EXPECT_EQ(event["uid"], json::Value("caldav-priority@example.org"));
    EXPECT_EQ(event["priority"], json::Value(9));
    auto exported = await(
        context_.destination->calendar()->export_ical(contracts::RemoteRef{id(2), event_id, std::nullopt}));
    ASSERT_TRUE(exported) << exported.error().message();
    auto same = ical::transfer::transfer_matches(sources.at("priority.ics"), *exported);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_TRUE(*same) << *exported;
}

// Another client stored an event that our reader refuses. The calendar that holds
// it cannot be listed, and the run waits in its inventory, retrying, rather than finish without that
// event; nothing is copied meanwhile. Once the event is mended on the server the next attempt lists
// it, and every event of both calendars arrives.
TEST_F(CaldavMigration, AnUnreadableEventHoldsTheRunUntilItIsMended) {
    std::map<std::string, std::string> good;
    for (int n = 0; n < 5; ++n)
        good.emplace(fmt::format("{}.ics", n), event_text(n));
    std::map<std::string, std::string> spoilt;
    for (int n = 10; n < 13; ++n)
        spoilt.emplace(fmt::format("{}.ics", n), event_text(n));
    // Ends before it starts: the server keeps and lists it, our reader refuses it.
    spoilt.emplace("broken.ics",
                   "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\n"
                   "UID:caldav-13@example.org\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240301T090000Z\r\n"
                   "DTEND:20240301T080000Z\r\nSUMMARY:Backwards\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    const std::string readable = write_calendar("readable", good);
    const std::string unreadable = write_calendar("unreadable", spoilt);
    const std::string broken_file =
        storage_ + "/" + user_ + "/" + calendar_name("unreadable") + "/broken.ics";

    const std::string run = start(plan_of({selected(DataKind::Calendar, readable, "Readable", "dcal"),
                                           selected(DataKind::Calendar, unreadable, "Unreadable", "dcal")}));
    int waits = 0;
    std::optional<model::RunView> waiting;
    std::optional<std::size_t> stored_while_waiting;
    clock_->on_sleep = [&](int) -> asio::awaitable<void> {
        if (++waits == 1) {
            auto seen = co_await journal::run_view(journal_, run);
            if (seen) waiting = std::move(*seen);
            stored_while_waiting = destination_store().events.size();
            std::ofstream mended(broken_file, std::ios::binary | std::ios::trunc);
            mended << event_text(13);
        }
    };
    ASSERT_EQ(step(run), "ok");
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->state, "waiting");
    EXPECT_EQ(waiting->phase, "inventory");
    EXPECT_NE(waiting->detail.value_or("").find("Invalid calendar resource"), std::string::npos)
        << waiting->detail.value_or("");
    EXPECT_EQ(stored_while_waiting, std::optional<std::size_t>(0));
    EXPECT_EQ(view(run), "completed|finished|9|9|0|0") << failures(run);

    const JmapCalendarStore stored = destination_store();
    std::set<std::string> uids;
    for (const auto& [event_id, event] : stored.events)
        uids.insert(*event["uid"].as_string());
    std::set<std::string> expected;
    for (int n : {0, 1, 2, 3, 4, 10, 11, 12, 13})
        expected.insert(uid_of(n));
    EXPECT_EQ(uids, expected);
}

}  // namespace
}  // namespace quorvane::migration::testing
