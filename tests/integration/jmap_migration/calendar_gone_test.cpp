// A destination calendar that another client deletes while a migration writes its events, on the
// scripted JMAP server as both workspace accounts (mail, a calendar, contacts and tasks): the
// destination refuses the next event as Cyrus does ("calendarIds" invalid) or as "forbidden". The run
// never waits for a sign-in, copies the mail, contacts and tasks, and ends; the events it could not
// write fail with a text naming the calendar.

#include "jmap_migration.hpp"

#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/sqlite_rows.hpp>

#include <fmt/format.h>

#include <string>

namespace quorvane::jmap_migration {
namespace {

using testing::JmapCalendarStore;
using testing::JmapScript;

constexpr int events = 5;

std::string event_text(int n) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:gone-{0}\r\n"
        "DTSTART:2024051{0}T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Event {0}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        n);
}

// Mail, contacts and tasks on the account's own origin (DAV beside JMAP), and one calendar.
void offer_every_kind(JmapScript& s, const std::string& calendar_id, const std::string& calendar_name) {
    s.extra_capabilities[std::string(jmap::calendar::capability)] = json::Value(json::Value::Object{});
    s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
    s.calendar_store.calendars = {JmapCalendarStore::calendar(calendar_id, calendar_name, true)};
    s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox")};
    s.dav_store.enabled = true;
    s.dav_store.collections[std::string(testing::JmapDavStore::home) + "people/"] =
        testing::FakeDavCollection{.displayname = "People", .addressbook = true};
    s.dav_store.collections[std::string(testing::JmapDavStore::home) + "chores/"] =
        testing::FakeDavCollection{.displayname = "Chores", .components = {"VTODO"}};
}

class JmapDestinationCalendarGoneScriptedServer : public ::testing::TestWithParam<bool> {};

TEST_P(JmapDestinationCalendarGoneScriptedServer, TheRunEndsWithTheOtherKindsCopiedAndTheCalendarNamed) {
    const bool forbidden = GetParam();
    rt::Runtime runtime{2, 1};
    testing::TempDir dir{"jmap-calendar-gone"};
    auto source_server = testing::FakeJmapServer::start();
    auto target_server = testing::FakeJmapServer::start();
    source_server->script([](JmapScript& s) {
        offer_every_kind(s, "cal", "Work");
        for (int n = 0; n < 3; ++n)
            testing::add_email(s, fmt::format("From: a@example.com\r\nSubject: {0}\r\n\r\nBody {0}\r\n", n),
                               {"Mi"});
        for (int n = 0; n < events; ++n) {
            auto event = jmap::calendar_wire::from_ical(event_text(n));
            ASSERT_TRUE(event) << event.error().message();
            s.calendar_store.put(std::move(*event), "cal");
        }
        const std::string people = std::string(testing::JmapDavStore::home) + "people/";
        const std::string chores = std::string(testing::JmapDavStore::home) + "chores/";
        for (int n = 0; n < 2; ++n) {
            s.dav_store.store(people, fmt::format("p{}.vcf", n),
                              fmt::format("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:p{0}\r\nFN:Person {0}\r\n"
                                          "N:{0};Person;;;\r\nEND:VCARD\r\n",
                                          n));
            s.dav_store.store(
                chores, fmt::format("t{}.ics", n),
                fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\n"
                            "UID:t{0}\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Chore {0}\r\n"
                            "END:VTODO\r\nEND:VCALENDAR\r\n",
                            n));
        }
    });
    target_server->script([&](JmapScript& s) {
        s.account_id = "B7";
        offer_every_kind(s, "dcal", "Team");
        s.calendar_store.missing_calendar_forbidden = forbidden;
        // Deleted as the third event is written.
        s.calendar_store.deleted_before = {.calendar = "dcal", .creates = 3};
    });
    auto source = connect(runtime, *source_server, 1);
    auto destination = connect(runtime, *target_server, 2);

    auto started = start(runtime, dir.path(), source, destination, true);
    const RunOutcome outcome = drive_without_waiting(runtime, started);
    EXPECT_EQ(outcome.state, "completed_with_errors");

    auto journal = sqlite::Connection::open((dir.path() / "migration.db").string(), {});
    ASSERT_TRUE(journal);
    // Every item of the other kinds verified; the events either verified before the calendar went, or
    // failed naming it, at least the one whose write met it gone.
    EXPECT_EQ(testing::sqlite_rows(*journal,
                                   "SELECT kind,state,count(*) FROM items WHERE kind!='calendar' "
                                   "GROUP BY kind,state ORDER BY kind"),
              "contacts|verified|2\nmail|verified|3\ntasks|verified|2");
    EXPECT_EQ(testing::sqlite_rows(*journal,
                                   "SELECT count(*) FROM items WHERE kind='calendar' AND NOT "
                                   "(state='verified' OR (state='failed' AND error="
                                   "'Calendar \"Work\" is gone at the destination'))"),
              "0");
    EXPECT_NE(
        testing::sqlite_rows(*journal, "SELECT count(*) FROM items WHERE kind='calendar' AND state='failed'"),
        "0");
    EXPECT_EQ(outcome.failed + outcome.verified, outcome.total);
}

INSTANTIATE_TEST_SUITE_P(Refusal, JmapDestinationCalendarGoneScriptedServer, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "Forbidden" : "InvalidCalendarIds");
                         });

}  // namespace
}  // namespace quorvane::jmap_migration
