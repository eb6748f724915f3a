// An Exchange calendar on the scripted EWS server holding, beside events written by the provider
// itself, one appointment made elsewhere whose MIME content names a customised time zone the reader
// cannot place, migrated through the engine into the scripted JMAP destination: that appointment
// fails alone with the reader's text, the others arrive verified, and the run never waits on the
// source as on a server it cannot reach.

#include "ews_source.hpp"
#include "jmap_migration.hpp"

#include <quorvane/testing/fake_ews_server.hpp>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace quorvane::jmap_migration {
namespace {

using testing::EwsItem;
using testing::JmapScript;

std::string good_event(int n) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\n"
        "UID:ews-good-{0}@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
        "DTSTART;TZID=Europe/Berlin:202404{1:02}T090000\r\nDTEND;TZID=Europe/Berlin:202404{1:02}T100000\r\n"
        "SUMMARY:Meeting {0}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        n, n + 1);
}

// Exchange writes a zone that a person defined in Outlook as "Customized Time Zone"; this one, at
// +05:45 all year, is none the zone database can stand for.
constexpr const char* customised_zone_item =
    "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nPRODID:Microsoft Exchange Server 2010\r\nVERSION:2.0\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
    "TZOFFSETFROM:+0545\r\nTZOFFSETTO:+0545\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E00800000000C0B5B1F3A6D9DA01000000000000000010000000\r\n"
    "SUMMARY;LANGUAGE=en-US:Site visit\r\nDTSTART;TZID=Customized Time Zone:20240410T100000\r\n"
    "DTEND;TZID=Customized Time Zone:20240410T120000\r\nCLASS:PUBLIC\r\nPRIORITY:5\r\n"
    "DTSTAMP:20240301T080000Z\r\nTRANSP:OPAQUE\r\nSTATUS:CONFIRMED\r\nSEQUENCE:0\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

class EwsBadItemMigration : public ::testing::Test {
  protected:
    std::shared_ptr<ews::provider::EwsProvider> source() { return connect_ews(runtime_, *source_server_); }

    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_{"ews-bad-items"};
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
    std::unique_ptr<testing::FakeEwsServer> source_server_ = testing::FakeEwsServer::start();
};

TEST_F(EwsBadItemMigration, AnUnreadableAppointmentFailsAloneAndTheRestArrives) {
    auto from = source();
    const contracts::RemoteRef calendar{
        .account_id = from->account_id(), .remote_id = "AAMk-calendar", .remote_rev = {}};
    for (int n = 0; n < 3; ++n) {
        auto written = runtime_.block_on(
            from->import_ical(calendar, good_event(n), fmt::format("ews-good-{}@example.org", n)));
        ASSERT_TRUE(written.has_value()) << n << ": " << written.error().message();
    }
    source_server_->script([](testing::EwsScript& s) {
        s.folder("AAMk-calendar")
            ->items.push_back(
                EwsItem{.id = "AAMk-site-visit", .kind = "CalendarItem", .mime = customised_zone_item});
    });
    target_server_->script([](JmapScript& s) {
        s.account_id = "B7";
        offer_calendar(s);
    });
    auto destination = connect(runtime_, *target_server_, 2);

    // The Exchange calendar, the one calendar the catalog offers, into the destination's calendar.
    auto journal = migration::journal::Journal::open((dir_.path() / "migration.db").string());
    ASSERT_TRUE(journal) << journal.error().message();
    auto catalog = runtime_.block_on(migration::catalog::build(from, destination));
    ASSERT_TRUE(catalog) << catalog.error().message();
    std::vector<migration::model::Collection> collections;
    for (auto c : catalog->collections) {
        if (c.kind != migration::model::DataKind::Calendar) continue;
        c.target = contracts::RemoteRef{
            .account_id = destination->account_id(), .remote_id = "dcal", .remote_rev = {}};
        collections.push_back(std::move(c));
    }
    ASSERT_EQ(collections.size(), 1u);
    migration::Plan plan{from->account_id(), destination->account_id(), "ann@example.com", "user@example.com",
                         collections};
    auto run = runtime_.block_on(migration::journal::start_run(*journal, plan));
    ASSERT_TRUE(run) << run.error().message();
    StartedRun started{*journal, *run, migration::EngineContext{*journal, from, destination, nullptr}};
    const auto outcome = drive_without_waiting(runtime_, started);
    EXPECT_EQ(outcome.state, "completed_with_errors");
    EXPECT_EQ(outcome.total, 4u);
    EXPECT_EQ(outcome.verified, 3u);
    EXPECT_EQ(outcome.failed, 1u);
    auto failures = runtime_.block_on(migration::journal::failed_items(started.journal, started.run));
    ASSERT_TRUE(failures) << failures.error().message();
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ(failures->front().source_id, "AAMk-site-visit");
    EXPECT_EQ(failures->front().reason, "Invalid data or provider response: Unsupported iCalendar timezone");

    std::set<std::string> uids;
    target_server_->script([&](JmapScript& s) {
        for (const auto& [id, event] : s.calendar_store.events)
            uids.insert(*event["uid"].as_string());
    });
    EXPECT_EQ(uids, (std::set<std::string>{"ews-good-0@example.org", "ews-good-1@example.org",
                                           "ews-good-2@example.org"}));
}

}  // namespace
}  // namespace quorvane::jmap_migration
