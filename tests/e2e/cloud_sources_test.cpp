// One migration from a cloud source through the program's window, as a person does it, from the
// sign-in to the saved report: an Exchange account (Basic or NTLM), its mail, calendar, contacts and
// tasks from the scripted EWS service; a Microsoft 365 account signed in through Chromium, its mail
// from the scripted Graph service (the program offers no calendars for it); a Google account signed in
// through Chromium, its mail, calendars, contacts and tasks from the scripted Google services. The
// destination is the scripted JMAP server, with a calendar, an address book and a task list. Every item the
// source was seeded with must be at the destination as the source served it (mail by the digest of its bytes,
// events by UID, contacts and tasks by their number and names), the report saved through the native dialog
// must read back as a run completed without failures, and the source must only have been read.
//
// --source names the migration (ews-basic, ews-ntlm, microsoft, google); CTest runs each as a test of
// its own, inside the network namespace of tests/peers/netns.sh (cloud_window.hpp). The cases of one
// migration share one program instance and run in the order written.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_window.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::Browser;
using quorvane::e2e::person;
using quorvane::e2e::read_file;
using quorvane::json::Value;

// One migration: how its source is seeded and signed in to, and what it brings.
struct Source {
    const char* name;
    std::vector<std::string> seed;          // the scripted services' arguments besides --email
    const char* service;                    // its part of the scripted services' dump
    const quorvane::e2e::Service* browser;  // its browser sign-in; none: a password sign-in to EWS
    bool events = false;                    // calendars are migrated
    bool contacts_and_tasks = false;        // contacts and task lists are migrated
};

const std::vector<Source>& sources() {
    static const std::vector<Source> all = {
        {"ews-basic",
         {"--folders", "2", "--messages", "3", "--events", "4", "--contacts", "3", "--tasks", "3"},
         "ews",
         nullptr,
         true,
         true},
        {"ews-ntlm",
         {"--folders", "2", "--messages", "3", "--events", "4", "--contacts", "3", "--tasks", "3", "--ntlm"},
         "ews",
         nullptr,
         true,
         true},
        // The program's Microsoft 365 source brings the primary mailbox only: its form says calendars
        // and contacts are not included yet, and the selection offers none. The account is seeded with
        // events all the same, to show that none of them is offered or copied.
        {"microsoft",
         {"--folders", "2", "--messages", "3", "--events", "4"},
         "graph",
         &quorvane::e2e::microsoft},
        {"google",
         {"--folders", "2", "--messages", "3", "--events", "4", "--contacts", "3", "--tasks", "3"},
         "google",
         &quorvane::e2e::google,
         true,
         true},
    };
    return all;
}

const Source* source = nullptr;

std::string text_of(const Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr ? *text : std::string();
}

// The values of `member` of each object of `list`.
std::multiset<std::string> members(const Value& list, std::string_view member) {
    std::multiset<std::string> out;
    if (const auto* items = list.as_array())
        for (const auto& item : *items)
            out.insert(text_of(item[std::string(member)]));
    return out;
}

// The number of entries of `list`; none when it is no list.
std::size_t count_of(const Value& list) {
    const auto* items = list.as_array();
    return items != nullptr ? items->size() : 0;
}

class CloudSourceThroughTheWindow : public quorvane::e2e::CloudWindowSteps {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("QUORVANE_NETNS_WEB") == nullptr) return;  // every case skips, see SetUp
        std::vector<std::string> seed = {"--email", person};
        seed.insert(seed.end(), source->seed.begin(), source->seed.end());
        start_cloud(std::string("cloud-") + source->name, seed,
                    {"--user", "user", "--password", "secret", "--mailbox", "Inbox:inbox", "--mailbox",
                     "Archive:archive", "--calendar", "Agenda", "--addressbook", "Contacten", "--task-list",
                     "Taken"});
    }

    // The scripted services' account as they were seeded, and what they were asked.
    static Value served() {
        const std::string answer = cloud("dump", "dump ");
        auto parsed = quorvane::json::from_text<Value>(std::string_view(answer).substr(5));
        EXPECT_TRUE(parsed) << answer;
        return parsed ? (*parsed)[source->service] : Value();
    }
};

TEST_F(CloudSourceThroughTheWindow, SignsInToTheDestination) {
    ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
    sign_in_to_destination(destination_->session_url);
}

TEST_F(CloudSourceThroughTheWindow, AddsTheSource) {
    if (source->browser != nullptr) {
        sign_in(*source->browser, Browser::completes);
        ASSERT_FALSE(HasFatalFailure());
    } else {
        ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
        choose("ExchangeEws");
        fill("E-mailadres", person);
        fill("Exchange-server", "ews.exchange.test");
        fill("Gebruikersnaam", "EXAMPLE\\ann");
        fill("Wachtwoord", "correct horse");
        press("Aanmelden");
    }
    EXPECT_TRUE(shows_heading("Wat wil je meenemen?", std::chrono::seconds(240))) << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();
    if (source->browser != nullptr) {
        EXPECT_EQ(browser_page(), source->browser->page);
    }
}

TEST_F(CloudSourceThroughTheWindow, MigratesEveryItemAndSavesTheReport) {
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    ASSERT_TRUE(window_->eventually("return document.body.innerText.includes('Folder-1');"))
        << window_->page_text();
    screenshot("01-selection");
    press("Start migratie");
    // Whatever final state the run reaches, then that it is the complete one.
    ASSERT_TRUE(window_->eventually(
        "return ['Je migratie is klaar', 'Migratie afgerond met aandachtspunten', 'Migratie gestopt', "
        "'Meld je opnieuw aan'].includes(document.querySelector('main h1')?.textContent);",
        {}, std::chrono::seconds(400)))
        << window_->page_text();
    screenshot("02-completed");
    ASSERT_EQ(failure_reasons(), Value(Value::Array{})) << window_->page_text();
    ASSERT_EQ(window_->heading(), Value("Je migratie is klaar")) << window_->page_text();

    const fs::path report = work_ / "migratierapport.json";
    const auto saved = save_report(report);
    screenshot("03-report-saved");
    ASSERT_TRUE(saved) << read_file(report) << window_->page_text();
    EXPECT_EQ((*saved)["failures"], Value(Value::Array{})) << read_file(report);
    EXPECT_EQ((*saved)["run"]["state"], Value("completed")) << read_file(report);

    const Value source_side = served();
    const Value destination = destination_->dump();
    ASSERT_TRUE(destination.is_object());

    // Every message, as the source served its bytes, and each as often as the source holds it: a
    // message stored twice at the destination is a fault of the run, not a copy too many to overlook.
    const auto digests = members(source_side["messages"], "sha256");
    ASSERT_FALSE(digests.empty()) << quorvane::json::to_text(source_side);
    EXPECT_EQ(members(destination["messages"], "sha256"), digests)
        << quorvane::json::to_text(destination["messages"]);

    if (!source->events) {
        EXPECT_EQ(destination["events"], Value(Value::Array{}));
    } else {
        const auto uids = members(source_side["events"],
                                  std::string_view(source->service) == "graph" ? "iCalUId" : "iCalUID");
        ASSERT_FALSE(uids.empty()) << quorvane::json::to_text(source_side);
        EXPECT_EQ(members(destination["events"], "uid"), uids)
            << quorvane::json::to_text(destination["events"]);
    }
    if (source->contacts_and_tasks) {
        // A source that serves none would make the counts below agree on nothing.
        const std::size_t contacts = count_of(source_side["contacts"]);
        const std::size_t tasks = count_of(source_side["tasks"]);
        ASSERT_GT(contacts, 0u) << quorvane::json::to_text(source_side);
        ASSERT_GT(tasks, 0u) << quorvane::json::to_text(source_side);
        // The address book and the task list are DAV collections of the destination's origin.
        std::size_t cards = 0;
        std::size_t todos = 0;
        std::string cards_text;
        std::string tasks_text;
        if (const auto* collections = destination["dav"].as_object())
            for (const auto& [path, resources] : *collections)
                if (const auto* texts = resources.as_object())
                    for (const auto& [name, text] : *texts) {
                        if (text_of(text).find("BEGIN:VCARD") != std::string::npos) {
                            ++cards;
                            cards_text += text_of(text);
                        }
                        if (text_of(text).find("BEGIN:VTODO") != std::string::npos) {
                            ++todos;
                            tasks_text += text_of(text);
                        }
                    }
        EXPECT_EQ(cards, contacts) << cards_text;
        EXPECT_EQ(todos, tasks) << tasks_text;
        for (const auto& title : members(source_side["tasks"], "title"))
            EXPECT_NE(tasks_text.find("SUMMARY:" + title), std::string::npos) << title;
        // Exchange's dump names its contacts; Google's gives their resource names only.
        for (const auto& name : members(source_side["contacts"], "name"))
            if (!name.empty()) {
                EXPECT_NE(cards_text.find("FN:" + name), std::string::npos) << name;
            }
    }

    // The source was only read.
    if (source_side.find("writes") != nullptr) {
        EXPECT_EQ(source_side["writes"], Value(Value::Array{})) << quorvane::json::to_text(source_side);
    } else if (const auto* operations = source_side["operations"].as_object()) {
        for (const auto& [operation, count] : *operations)
            for (const char* write : {"CreateItem", "UpdateItem", "DeleteItem", "MoveItem", "CopyItem",
                                      "SendItem", "EmptyFolder", "DeleteFolder", "CreateFolder"})
                EXPECT_NE(operation, write) << count.as_u64().value_or(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (!argument.starts_with("--source=")) continue;
        for (const auto& known : sources())
            if (argument.substr(9) == known.name) source = &known;
    }
    if (!quorvane::e2e::read_cloud_settings(argc, argv)) return 2;
    if (source == nullptr) {
        std::fprintf(stderr, "also: --source=ews-basic|ews-ntlm|microsoft|google\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
