// Calendars, contacts and tasks from a real CardDAV/CalDAV server (Radicale, tests/peers) migrated
// through the program's window into the scripted JMAP destination, whose calendars are JMAP
// calendars and whose address book and task list live on DAV beside its JMAP API. The program
// reads a calendar from a CalDAV account; address books and task lists it reads from the DAV side
// of a JMAP account, so the second run signs in to a scripted JMAP server that passes its DAV
// requests on to the same Radicale home. Every event, contact and task must arrive once with its
// content, and the source must stay as it was. Each report is saved with the program's answer held
// back for a few seconds after its file is in place (hold_rename.cpp, given as --hold-rename), so the
// steps after a save must wait until the window says it is saved. The cases share one program
// instance and run in the order written.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "migration_window.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "quorvane/testing/radicale_storage.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::Destination;
using quorvane::e2e::read_file;
using quorvane::json::Value;

// The preload library that holds back the program's answer to a saved report (--hold-rename), and for
// how long.
std::string hold_rename;
constexpr int hold_seconds = 5;

std::string calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// The source's events by UID with their titles: a meeting in UTC, a whole-day event and a weekly
// series in which one occurrence was moved.
const std::map<std::string, std::string> event_titles = {
    {"e2e-meeting@example.org", "Overleg begroting"},
    {"e2e-day@example.org", "Koningsdag"},
    {"e2e-series@example.org", "Wekelijkse sync"},
};

std::map<std::string, std::string> event_files() {
    const std::string stamp = "DTSTAMP:20240101T000000Z\r\n";
    return {
        {"meeting.ics",
         calendar("BEGIN:VEVENT\r\nUID:e2e-meeting@example.org\r\n" + stamp +
                  "DTSTART:20240311T130000Z\r\nDTEND:20240311T140000Z\r\nSUMMARY:Overleg begroting\r\n"
                  "LOCATION:Kamer 4\\, tweede verdieping\r\nDESCRIPTION:Agenda: cijfers\\nen "
                  "planning\r\nEND:VEVENT\r\n")},
        {"day.ics",
         calendar("BEGIN:VEVENT\r\nUID:e2e-day@example.org\r\n" + stamp +
                  "DTSTART;VALUE=DATE:20240427\r\nDTEND;VALUE=DATE:20240428\r\nSUMMARY:Koningsdag\r\n"
                  "TRANSP:TRANSPARENT\r\nEND:VEVENT\r\n")},
        {"series.ics",
         calendar(
             "BEGIN:VEVENT\r\nUID:e2e-series@example.org\r\n" + stamp +
             "DTSTART:20240304T080000Z\r\nDTEND:20240304T083000Z\r\nSUMMARY:Wekelijkse sync\r\n"
             "RRULE:FREQ=WEEKLY;COUNT=6\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:e2e-series@example.org\r\n" +
             stamp +
             "RECURRENCE-ID:20240311T080000Z\r\nDTSTART:20240312T090000Z\r\nDTEND:20240312T093000Z\r\n"
             "SUMMARY:Wekelijkse sync (verzet)\r\nEND:VEVENT\r\n")},
    };
}

// The source's contacts by UID with their names.
const std::map<std::string, std::string> contact_names = {
    {"e2e-anna", "Anna de Vries"},
    {"e2e-jurgen", "Jürgen Müller"},
    {"e2e-li", "李小龙"},
};

std::map<std::string, std::string> contact_files() {
    std::map<std::string, std::string> files;
    int n = 0;
    for (const auto& [uid, name] : contact_names) {
        ++n;
        files[uid + ".vcf"] = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name +
                              "\r\nN:" + name + ";;;;\r\nEMAIL;TYPE=WORK:contact" + std::to_string(n) +
                              "@example.org\r\nTEL;TYPE=CELL:+31 6 1234 567" + std::to_string(n) +
                              "\r\nEND:VCARD\r\n";
    }
    return files;
}

// The source's tasks by UID with their titles: one open with a due date, one done, one without dates.
const std::map<std::string, std::string> task_titles = {
    {"e2e-task-open@example.org", "Offerte sturen"},
    {"e2e-task-done@example.org", "Contract tekenen"},
    {"e2e-task-plain@example.org", "Boeken ordenen"},
};

std::map<std::string, std::string> task_files() {
    const std::string stamp = "DTSTAMP:20240101T000000Z\r\n";
    return {
        {"open.ics",
         calendar("BEGIN:VTODO\r\nUID:e2e-task-open@example.org\r\n" + stamp +
                  "SUMMARY:Offerte sturen\r\nDUE:20240315T170000Z\r\nPRIORITY:1\r\nSTATUS:NEEDS-ACTION\r\n"
                  "END:VTODO\r\n")},
        {"done.ics", calendar("BEGIN:VTODO\r\nUID:e2e-task-done@example.org\r\n" + stamp +
                              "SUMMARY:Contract tekenen\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240302T101500Z\r\n"
                              "END:VTODO\r\n")},
        {"plain.ics", calendar("BEGIN:VTODO\r\nUID:e2e-task-plain@example.org\r\n" + stamp +
                               "SUMMARY:Boeken ordenen\r\nEND:VTODO\r\n")},
    };
}

// The value of the first property `name` of a vCard or iCalendar text, its folded lines joined.
std::string property(const std::string& text, const std::string& name) {
    std::string unfolded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
            (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            i += 2;
            continue;
        }
        unfolded.push_back(text[i]);
    }
    std::istringstream lines(unfolded);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string head = line.substr(0, colon);
        if (head == name || head.starts_with(name + ";")) return line.substr(colon + 1);
    }
    return {};
}

// Every file of the collections below `home` by its path there; Radicale's own caches and locks, and
// the home itself (which the server sets up at the first sign-in), left out.
std::map<std::string, std::string> storage_snapshot(const fs::path& home) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") && name != ".Radicale.props") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it.depth() > 0)
            files[fs::relative(it->path(), home).string()] = read_file(it->path());
    }
    return files;
}

class DavSourcesThroughTheWindow : public quorvane::e2e::WindowSteps {
  protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        radicale_ = quorvane::testing::read_peer_env("QUORVANE_PEER_RADICALE").value_or(Env{});
        ASSERT_FALSE(radicale_.empty()) << "the Radicale peer is not running: run through ctest";
        ASSERT_TRUE(radicale_.contains("user2")) << "the Radicale peer has no second user";

        // The second user's home is this test's own: a calendar, an address book and a task list.
        home_ = fs::path(radicale_.at("storage")) / radicale_.at("user2");
        fs::remove_all(home_);
        const struct {
            const char* folder;
            const char* props;
            std::map<std::string, std::string> items;
        } collections[] = {
            {"agenda",
             R"({"tag": "VCALENDAR", "D:displayname": "Agenda werk", "C:supported-calendar-component-set": "VEVENT"})",
             event_files()},
            {"adressen", R"({"tag": "VADDRESSBOOK", "D:displayname": "Adresboek"})", contact_files()},
            {"taken",
             R"({"tag": "VCALENDAR", "D:displayname": "Takenlijst", "C:supported-calendar-component-set": "VTODO"})",
             task_files()},
        };
        for (const auto& c : collections)
            ASSERT_EQ(quorvane::testing::write_radicale_collection(
                          radicale_.at("storage"), radicale_.at("user2") + "/" + c.folder, c.props, c.items),
                      "");
        source_before_ = storage_snapshot(home_);

        make_work_folder("dav");
        destination_ca_ = work_ / "destination-ca.pem";
        destination_ =
            Destination::start(destination_ca_, {"--user", "user", "--password", "secret", "--mailbox",
                                                 "Inbox:inbox", "--calendar", "Agenda", "--addressbook",
                                                 "Contactpersonen", "--task-list", "Taken"})
                .release();
        ASSERT_NE(destination_, nullptr);
        // The JMAP account whose contacts and tasks are Radicale's: the scripted server in front of
        // the second user's home.
        const fs::path front_ca = work_ / "front-ca.pem";
        front_ =
            Destination::start(front_ca, {"--user", "kees", "--password", front_password_, "--dav-forward",
                                          radicale_.at("base_url"), "--dav-user", radicale_.at("user2"),
                                          "--dav-password", radicale_.at("password2")})
                .release();
        ASSERT_NE(front_, nullptr);

        const fs::path trusted = work_ / "trusted.pem";
        std::ofstream(trusted) << read_file(destination_ca_) << read_file(front_ca)
                               << read_file(radicale_.at("ca"));
        ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);

        screenshot_prefix_ = "e2e-dav-";
        std::string why;
        ASSERT_TRUE(open_window(why, held_program())) << why;
    }

    static void TearDownTestSuite() {
        close_window();
        delete front_;
        front_ = nullptr;
        delete destination_;
        destination_ = nullptr;
        curl_global_cleanup();
        end_work_folder();
    }

    // The program under test, with hold_rename.cpp preloaded when it was given: a script in the work
    // folder that starts it so, where a report saved into the work folder is answered only some
    // seconds after its file is in place. The sanitizer runtime then does not come first among the
    // libraries loaded, which it accepts when told.
    static std::string held_program() {
        if (hold_rename.empty()) return quorvane::e2e::settings.program;
        const fs::path script = work_ / "held-program";
        std::ofstream(script)
            << "#!/bin/sh\n"
            << "export LD_PRELOAD='" << hold_rename << "'\n"
            << "export QUORVANE_E2E_HOLD_RENAME_INTO='" << work_.string() << "'\n"
            << "export QUORVANE_E2E_HOLD_SECONDS=" << hold_seconds << "\n"
            << "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
            << "exec '" << quorvane::e2e::settings.program << "' \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }

    // The reports whose answer was held back, as hold_rename.cpp noted them.
    static std::string held_renames() { return read_file(work_ / "held-renames"); }

    // Starts the run of what the selection step offers, waits until it has ended without failures
    // and saves its report as `report_name`; the screenshots are named after `step`.
    static void run_to_the_end(const std::string& step, const std::string& report_name) {
        press("Start migratie");
        ASSERT_TRUE(ends_without_failures(std::chrono::seconds(300))) << window_->page_text();
        screenshot(step + "-completed");
        const fs::path report = work_ / report_name;
        const auto saved = save_report(report);
        screenshot(step + "-report-saved");
        ASSERT_TRUE(saved) << read_file(report) << window_->page_text();
        if (!hold_rename.empty()) {
            EXPECT_NE(held_renames().find(report.string() + "\n"), std::string::npos) << held_renames();
        }
        EXPECT_EQ((*saved)["failures"], Value(Value::Array{})) << read_file(report);
        EXPECT_EQ((*saved)["run"]["state"], Value("completed")) << read_file(report);
    }

    static inline Env radicale_;
    static inline fs::path home_;
    static inline std::map<std::string, std::string> source_before_;
    static inline const std::string front_password_ = "front-" + std::to_string(::getpid());
    static inline Destination* front_ = nullptr;
};

TEST_F(DavSourcesThroughTheWindow, SignsInToTheDestination) {
    ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
    screenshot("01-destination");
    sign_in_to_destination(destination_->session_url);
}

TEST_F(DavSourcesThroughTheWindow, AddsTheCalDavSource) {
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
    choose("CalDav");
    fill("E-mailadres", radicale_.at("user2") + "@localhost");
    fill("CalDAV-adres", radicale_.at("tls_base_url"));
    fill("Gebruikersnaam", radicale_.at("user2"));
    fill("Wachtwoord", radicale_.at("password2"));
    screenshot("02-caldav-source");
    press("Aanmelden");
    EXPECT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();
}

TEST_F(DavSourcesThroughTheWindow, MigratesTheCalendar) {
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_EQ(offered(), Value(Value::Array{Value("Agenda werk")})) << window_->page_text();
    screenshot("03-calendar-selection");
    run_to_the_end("04-calendar", "agenda-rapport.json");

    // Each event arrived once in the destination's calendar, under its UID with its title.
    const Value dump = destination_->dump();
    const Value::Array* events = dump["events"].as_array();
    ASSERT_NE(events, nullptr) << quorvane::json::to_text(dump);
    std::map<std::string, std::string> got;
    for (const Value& event : *events) {
        const std::string uid = event["uid"].as_string() ? *event["uid"].as_string() : "";
        EXPECT_FALSE(got.contains(uid)) << uid;
        got[uid] = event["title"].as_string() ? *event["title"].as_string() : "";
        EXPECT_EQ(event["calendarIds"], Value(Value::Object{{"C1", Value(true)}}))
            << quorvane::json::to_text(event);
        if (uid == "e2e-series@example.org") {
            // The moved occurrence stays part of its series.
            const auto* overrides = event["recurrenceOverrides"].as_object();
            EXPECT_TRUE(overrides != nullptr && overrides->size() == 1) << quorvane::json::to_text(event);
        }
        if (uid == "e2e-day@example.org") {
            EXPECT_EQ(event["showWithoutTime"], Value(true)) << quorvane::json::to_text(event);
        }
    }
    EXPECT_EQ(got, event_titles) << quorvane::json::to_text(dump["events"]);
}

TEST_F(DavSourcesThroughTheWindow, AddsTheJmapSourceOfContactsAndTasks) {
    press("Nieuwe migratie");
    ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
    // The destination is offered as signed in before.
    const std::string stored = window_->element_when(
        "return [...document.querySelectorAll('option')].find((o) => o.textContent.trim() === "
        "'user@localhost' && !o.disabled) ?? null;");
    ASSERT_FALSE(stored.empty()) << window_->page_text();
    driver_->click(stored);
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();

    choose("Vantrel");
    fill("E-mailadres", "kees@localhost");
    fill("Daderized JMAP-adres", front_->session_url);
    fill("Gebruikersnaam", "kees");
    fill("Wachtwoord", front_password_);
    screenshot("05-jmap-source");
    press("Aanmelden");
    EXPECT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();
}

TEST_F(DavSourcesThroughTheWindow, MigratesContactsAndTasks) {
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_EQ(offered(), Value(Value::Array{Value("Adresboek"), Value("Takenlijst")}))
        << window_->page_text();
    screenshot("06-contacts-tasks-selection");
    run_to_the_end("07-contacts-tasks", "contacten-rapport.json");

    // The destination's address book and task list hold each item once, with its content.
    const Value dump = destination_->dump();
    const struct {
        const char* name;
        const char* collection;
        const char* title;
        const std::map<std::string, std::string>& want;
    } cases[] = {
        {"contacts", "/dav/home/book-1/", "FN", contact_names},
        {"tasks", "/dav/home/tasks-1/", "SUMMARY", task_titles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* resources = dump["dav"][c.collection].as_object();
        ASSERT_NE(resources, nullptr) << quorvane::json::to_text(dump["dav"]);
        std::map<std::string, std::string> got;
        for (const auto& [name, text] : *resources) {
            const std::string uid = property(*text.as_string(), "UID");
            EXPECT_FALSE(got.contains(uid)) << uid;
            got[uid] = property(*text.as_string(), c.title);
        }
        EXPECT_EQ(got, c.want) << quorvane::json::to_text(dump["dav"][c.collection]);
    }
    // What a task says about its state travels with it.
    const auto* tasks = dump["dav"]["/dav/home/tasks-1/"].as_object();
    ASSERT_NE(tasks, nullptr);
    for (const auto& [name, text] : *tasks) {
        const std::string uid = property(*text.as_string(), "UID");
        SCOPED_TRACE(uid);
        const std::map<std::string, std::pair<std::string, std::string>> kept = {
            {"e2e-task-done@example.org", {"STATUS", "COMPLETED"}},
            {"e2e-task-open@example.org", {"DUE", "20240315T170000Z"}},
        };
        const auto want = kept.find(uid);
        if (want != kept.end()) {
            EXPECT_EQ(property(*text.as_string(), want->second.first), want->second.second);
        }
    }
}

TEST_F(DavSourcesThroughTheWindow, TheSourceIsUnchanged) {
    EXPECT_EQ(storage_snapshot(home_), source_before_);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!quorvane::e2e::read_settings(argc, argv)) return 2;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--hold-rename=")) hold_rename = argument.substr(14);
    }
    return RUN_ALL_TESTS();
}
