// A calendar migration between two workspace accounts on scripted JMAP servers: the source account
// read through its calendar synchronisation, the destination written through imports, every event
// verified by exporting it again. The destination upper-cases the names it stores.
#include "engine_fixture.hpp"

#include <quorvane/ical/transfer.hpp>
#include <quorvane/jmap/calendar.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/testing/build_path.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/pim_files.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <iostream>
#include <map>

namespace quorvane::migration::testing {
namespace {

using quorvane::testing::FakeJmapServer;
using quorvane::testing::JmapCalendarStore;
using quorvane::testing::JmapScript;

std::string event_text(int n) {
    const std::string uid = "migrated-" + std::to_string(n);
    std::string body =
        "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART;TZID=Europe/Berlin:202405" + (n < 9 ? "0" : "") +
        std::to_string(n + 1) + "T090000\r\nDURATION:PT1H\r\nSUMMARY:Event " + std::to_string(n) +
        "\r\nATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\nx-note:" + std::to_string(n) +
        "\r\n";
    if (n % 3 == 0)
        body += "RRULE:FREQ=WEEKLY;COUNT=5\r\nEXDATE;TZID=Europe/Berlin:202405" +
                std::string(n + 8 < 10 ? "0" : "") + std::to_string(n + 8) + "T090000\r\n";
    body += "END:VEVENT\r\n";
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

class JmapCalendarMigration : public EngineTest {
  protected:
    JmapCalendarMigration() {
        for (auto* server : {source_server_.get(), destination_server_.get()})
            server->script([](JmapScript& s) {
                s.extra_capabilities[std::string(jmap::calendar::capability)] =
                    json::Value(json::Value::Object{});
            });
        source_server_->script([](JmapScript& s) {
            s.calendar_store.calendars = {JmapCalendarStore::calendar("cal", "Work", true)};
            for (int n = 0; n < 12; ++n) {
                auto event = jmap::calendar_wire::from_ical(event_text(n));
                EXPECT_TRUE(event) << event.error().message();
                s.calendar_store.put(std::move(*event), "cal");
            }
        });
        destination_server_->script([](JmapScript& s) {
            s.calendar_store.calendars = {JmapCalendarStore::calendar("dcal", "Calendar", true)};
            s.calendar_store.upper_case_names = true;
        });
        context_.source = connect(*source_server_, id(1));
        context_.destination = connect(*destination_server_, id(2));
    }

    std::shared_ptr<jmap::JmapProvider> connect(FakeJmapServer& server, contracts::LocalId account) {
        jmap::transport::ClientOptions options;
        options.trust_anchors =
            tls::TrustAnchors::only(quorvane::testing::TestCa::instance().certificate_pem());
        auto provider = jmap::JmapProvider::create(account, runtime_.executor(), options);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                            .email = "user@example.com",
                                            .display_name = "user",
                                            .colour = "#2f6db5",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"jmap_session_url", server.session_url()}}};
        auto info = await(
            provider->connect(settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                                         contracts::SecretString("secret")}));
        EXPECT_TRUE(info) << info.error().message();
        return provider;
    }

    JmapCalendarStore destination_store() {
        JmapCalendarStore copy;
        destination_server_->script([&](JmapScript& s) { copy = s.calendar_store; });
        return copy;
    }

    // One more source event: a VEVENT (with its sub-components) as iCalendar text.
    void add_source_event(const std::string& vevent) {
        source_server_->script([&](JmapScript& s) {
            auto event = jmap::calendar_wire::from_ical(
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + vevent + "END:VCALENDAR\r\n");
            ASSERT_TRUE(event) << event.error().message();
            s.calendar_store.put(std::move(*event), "cal");
        });
    }

    // Runs the migration into a destination that stores events as a JSCalendar-native server may;
    // the run's summary and its failed items.
    std::string run_into_native_store(bool keep_icalendar) {
        destination_server_->script([&](JmapScript& s) {
            s.calendar_store.omit_defaults = true;
            s.calendar_store.keep_icalendar = keep_icalendar;
        });
        const std::string run = start(plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal")}));
        if (const std::string stepped = step(run); stepped != "ok") return stepped;
        return view(run) + " / " +
               rows("SELECT key||': '||error FROM items WHERE state='failed' AND run=" + run);
    }

    // The stored destination event of this UID, null when there is none.
    json::Value stored_event(std::string_view uid) {
        for (const auto& [id, event] : destination_store().events)
            if (const json::Value* stored = event.find("uid");
                stored && stored->as_string() && *stored->as_string() == uid)
                return event;
        return json::Value();
    }

    std::unique_ptr<FakeJmapServer> source_server_ = FakeJmapServer::start();
    std::unique_ptr<FakeJmapServer> destination_server_ = FakeJmapServer::start();
};

TEST_F(JmapCalendarMigration, EveryEventArrivesOnceAndVerifies) {
    const auto plan = [] { return plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal")}); };
    const std::string run = start(plan());
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|12|12|0|0");
    const JmapCalendarStore stored = destination_store();
    ASSERT_EQ(stored.events.size(), 12u);
    EXPECT_EQ(stored.creates, 12u);
    EXPECT_EQ(stored.updates, 0u);

    // Each stored event holds what its source held, by the transfer comparison.
    auto* destination = context_.destination->calendar();
    for (const auto& [event_id, event] : stored.events) {
        SCOPED_TRACE(event_id);
        auto exported = await(destination->export_ical(contracts::RemoteRef{id(2), event_id, std::nullopt}));
        ASSERT_TRUE(exported) << exported.error().message();
        const std::string uid = *event["uid"].as_string();
        const int n = std::stoi(uid.substr(uid.find('-') + 1));
        auto same = ical::transfer::transfer_matches(event_text(n), *exported);
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_TRUE(*same);
    }

    // A second run imports nothing.
    const std::string second = start(plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), "completed|finished|12|12|12|0");
    EXPECT_EQ(destination_store().creates, 12u);
}

// A destination that stores events as a JSCalendar-native server may (every default left out:
// privacy public, free/busy busy, priority 0, a rule's interval 1 and week start Monday) still holds
// what was sent: every event verifies.
TEST_F(JmapCalendarMigration, DefaultsADestinationLeavesOutStillVerify) {
    add_source_event(
        "BEGIN:VEVENT\r\nUID:defaults\r\nDTSTART;TZID=Europe/Berlin:20240601T090000\r\nDURATION:PT1H\r\n"
        "SUMMARY:Defaults\r\nCLASS:PUBLIC\r\nPRIORITY:0\r\nTRANSP:OPAQUE\r\nSTATUS:CONFIRMED\r\n"
        "CATEGORIES:Work,Home\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;WKST=MO;UNTIL=20240701\r\nEND:VEVENT\r\n");
    EXPECT_EQ(run_into_native_store(true), "completed|finished|13|13|0|0 / ");
    const json::Value event = stored_event("defaults");
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event.find("privacy"), nullptr);
    EXPECT_EQ(event.find("priority"), nullptr);
    EXPECT_EQ(json::to_text(event["recurrenceRules"]).find("interval"), std::string::npos);
}

// A JSCalendar-native destination also keeps the lists whose order means nothing (a rule's days, the
// hours, the properties kept under "iCalendar") in an order of its own: every event still verifies.
TEST_F(JmapCalendarMigration, ListsADestinationReordersStillVerify) {
    add_source_event(
        "BEGIN:VEVENT\r\nUID:reordered\r\nDTSTART;TZID=Europe/Berlin:20240603T090000\r\nDURATION:PT1H\r\n"
        "SUMMARY:Reordered\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;BYHOUR=9,17;COUNT=6\r\n"
        "X-FIRST:1\r\nX-SECOND;X-P=2:two\r\nEND:VEVENT\r\n");
    EXPECT_EQ(run_into_native_store(true), "completed|finished|13|13|0|0 / ");
    const json::Value event = stored_event("reordered");
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(json::to_text(event["recurrenceRules"][0]["byDay"]),
              R"([{"@type":"NDay","day":"fr"},{"@type":"NDay","day":"we"},{"@type":"NDay","day":"mo"}])");
    EXPECT_EQ(json::to_text(event["iCalendar"]["props"][0][0]), R"("X-SECOND")");
}

// A destination that keeps only what JSCalendar expresses loses the detail kept under "iCalendar":
// each event that had such detail fails its verification, never passes as a match; an event without
// it verifies.
TEST_F(JmapCalendarMigration, DetailADestinationDropsIsSeenByVerification) {
    add_source_event(
        "BEGIN:VEVENT\r\nUID:plain\r\nDTSTART;TZID=Europe/Berlin:20240603T090000\r\nDURATION:PT1H\r\n"
        "SUMMARY:Plain\r\nATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\nEND:VEVENT\r\n");
    const std::string summary = run_into_native_store(false);
    EXPECT_EQ(summary.substr(0, summary.find(" / ")), "completed_with_errors|finished|13|1|0|12");
    EXPECT_TRUE(stored_event("plain").is_object());
    for (const auto& [id, event] : destination_store().events)
        EXPECT_EQ(event.find("iCalendar"), nullptr);
}

// Real calendars from another library's test suite (tests/data/pim) into a JSCalendar-native
// destination: every event that the source holds either arrives and verifies, or fails without a
// copy at the destination. The numbers are printed.
TEST_F(JmapCalendarMigration, RealCalendarFilesMigrateIntoAJscalendarNativeServer) {
    std::map<std::string, int> unreadable;
    std::size_t held = 0;
    source_server_->script([&](JmapScript& s) {
        s.calendar_store.events.clear();
        // Each file as the resources a calendar store holds: one series per UID.
        for (const auto& file : quorvane::testing::pim_files(
                 quorvane::testing::beside_executable(QUORVANE_PIM_TEST_DATA) / "python-icalendar", ".ics")) {
            for (const std::string& resource :
                 quorvane::testing::calendar_resources(quorvane::testing::pim_file_text(file))) {
                auto event = jmap::calendar_wire::from_ical(resource);
                if (!event) {
                    ++unreadable[event.error().message()];
                    continue;
                }
                s.calendar_store.put(std::move(*event), "cal");
                ++held;
            }
        }
    });
    destination_server_->script([](JmapScript& s) { s.calendar_store.omit_defaults = true; });
    const std::string run = start(plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal")}));
    ASSERT_EQ(step(run), "ok");
    const std::string verified = rows("SELECT count(*) FROM items WHERE state='verified' AND run=" + run);
    const std::string failed = rows(
        "SELECT error||' x'||count(*) FROM items WHERE state='failed' AND run=" + run + " GROUP BY error");
    std::cout << "JSCalendar-native destination: " << held << " held by the source, " << verified
              << " migrated and verified; failed: " << (failed.empty() ? "none" : failed) << "\n";
    for (const auto& [reason, count] : unreadable)
        std::cout << "  not held by the source: " << reason << " x" << count << "\n";
    EXPECT_GT(held, 0u);
    // Two files of the suite give different events the UID "123456": the second finds the first at
    // the destination and keeps it. Nothing else fails.
    EXPECT_EQ(failed, "Destination content differs from the source; the original is retained x1");
    // A failed item leaves no copy: the destination holds exactly the verified events.
    EXPECT_EQ(std::to_string(destination_store().events.size()), verified);
    EXPECT_EQ(std::to_string(destination_store().creates), verified);
}

// The destination drops the iCalendar detail of the first event it stores: that event fails its
// verification; the next run finds it through the first run's receipt and repairs it once.
TEST_F(JmapCalendarMigration, AnEventStoredIncompletelyIsRepairedOnceByTheNextRun) {
    destination_server_->script([](JmapScript& s) { s.calendar_store.drop_on_create = {"iCalendar"}; });
    const auto plan = [] { return plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal")}); };
    const std::string first = start(plan());
    ASSERT_EQ(step(first), "ok");
    EXPECT_EQ(view(first), "completed_with_errors|finished|12|11|0|1");
    EXPECT_EQ(destination_store().updates, 0u);

    const std::string second = start(plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), "completed|finished|12|12|12|0");
    EXPECT_EQ(destination_store().updates, 1u);
    EXPECT_EQ(destination_store().creates, 12u);
}

// A source calendar another client deleted before its inventory: its query of events matches nothing,
// as on Cyrus, and the calendar answers that it is gone. It fails as a whole with the text a folder
// gone before its inventory has, never reads as an empty calendar; the other calendar is copied.
TEST_F(JmapCalendarMigration, ASourceCalendarGoneBeforeItsInventoryFailsAsAWhole) {
    source_server_->script([](JmapScript& s) {
        s.calendar_store.calendars.push_back(JmapCalendarStore::calendar("home", "Home", true));
        for (int n = 20; n < 22; ++n) {
            auto event = jmap::calendar_wire::from_ical(event_text(n));
            ASSERT_TRUE(event) << event.error().message();
            s.calendar_store.put(std::move(*event), "home");
        }
    });
    const std::string run = start(plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal"),
                                           selected(DataKind::Calendar, "home", "Home", "dcal")}));
    source_server_->script([](JmapScript& s) { ASSERT_TRUE(s.calendar_store.destroy("cal")); });
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|3|2|0|1");
    EXPECT_EQ(rows("SELECT key||'|'||error FROM items WHERE state='failed' AND run=" + run),
              "calendar:cal::collection|Source folder disappeared; refresh the migration");
    EXPECT_EQ(destination_store().events.size(), 2u);
}

}  // namespace
}  // namespace quorvane::migration::testing
