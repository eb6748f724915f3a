// End-to-end migrations through the program's window: WebKitWebDriver drives the real binary as a
// person would, from the destination sign-in to the saved report, against the scripted JMAP
// destination (a process of its own, trusted through the system's standard certificate file) and the
// Dovecot and Postfix peers. The run-smoke.sh surroundings give it a display, a keyring and a profile
// of its own; the cases share one program instance and run in the order written.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "migration_window.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::Destination;
using quorvane::e2e::output_of;
using quorvane::e2e::read_file;
using quorvane::e2e::settings;
using quorvane::e2e::source_state;
using quorvane::e2e::WebDriver;
using quorvane::e2e::Window;
using quorvane::json::Value;

// ---- the source mailbox, written straight into Dovecot's Maildir ---------------------------------

// A folder of the source: the name Dovecot lists (modified UTF-7, the Maildir++ folder name) and the
// name the destination shows.
struct SourceFolder {
    std::string server_name;
    std::string shown_name;
};

std::vector<SourceFolder> source_folders() {
    std::vector<SourceFolder> folders = {{"INBOX", "INBOX"},
                                         {"Gr&APwA3w-e", "Grüße"},
                                         {"Caf&AOk-", "Café"},
                                         {"&ZeVnLFgxVEo-", "日本報告"},
                                         {"Projecten", "Projecten"}};
    for (int i = static_cast<int>(folders.size()); i < 20; ++i)
        folders.push_back({"Map " + std::to_string(i), "Map " + std::to_string(i)});
    return folders;
}

// Messages per folder: the issue's full 2,000 messages by default; CI asks for fewer (each message
// costs the IMAP source two sign-ins, which dominates the run's time).
int messages_per_folder = 100;

// The flags of the `i`th message of a folder in Maildir's letters (a and b are the keywords); nullopt
// for a message still in new/, which Dovecot reports as \Recent and unread.
std::optional<std::string> maildir_flags(int i) {
    if (i % 5 == 4) return std::nullopt;
    std::string flags;
    if (i % 7 == 0) flags += "F";
    if (i % 5 == 0) flags += "R";
    if (i % 2 == 0) flags += "S";
    if (i % 3 == 0) flags += "a";
    if (i % 4 == 0) flags += "b";
    return flags;
}

std::string message_text(const std::string& id, const std::string& subject) {
    return "From: Bob <bob@peer.test>\r\nTo: Ivan <ivan@localhost>\r\nSubject: " + subject +
           "\r\nDate: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <" + id +
           "@peer.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBericht " +
           id + "\r\n";
}

// Fills `maildir` with 100 messages in each of the 20 folders: flags (\Seen, \Flagged, \Answered),
// two keywords, some messages still \Recent (in new/), and one message that is also in Projecten.
void fill_maildir(const fs::path& maildir) {
    int n = 0;
    for (const auto& folder : source_folders()) {
        const fs::path dir = folder.server_name == "INBOX" ? maildir : maildir / ("." + folder.server_name);
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(dir / sub);
        // Keywords: Dovecot maps the letters a and b of a file name to these names.
        std::ofstream(dir / "dovecot-keywords") << "0 Project\n1 $Label1\n";
        for (int i = 0; i < messages_per_folder; ++i, ++n) {
            const std::string id = "m" + std::to_string(n);
            std::string text = message_text(id, folder.shown_name + " " + std::to_string(i));
            if (folder.server_name == "Projecten" && i == 0) text = message_text("m0", "INBOX 0");
            const std::string base = std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P1.e2e";
            const auto flags = maildir_flags(i);
            if (!flags)
                std::ofstream(dir / "new" / base, std::ios::binary) << text;
            else
                std::ofstream(dir / "cur" / (base + ":2," + *flags), std::ios::binary) << text;
        }
    }
    std::ofstream subscriptions(maildir / "subscriptions");
    for (const auto& folder : source_folders())
        if (folder.server_name != "INBOX") subscriptions << folder.server_name << "\n";
}

// ---- the shared program instance ------------------------------------------------------------------

class MigrationThroughTheWindow : public quorvane::e2e::WindowSteps {
  protected:
    static void SetUpTestSuite() {
        // The first upload is refused as too large, as by a server with a lower size limit; the
        // same message is accepted when the person retries it.
        start_with_mail_peers(
            "migration", {"--user", "user", "--password", "secret", "--mailbox", "Inbox:inbox", "--mailbox",
                          "Archive:archive", "--refuse-uploads", "1"});
        if (HasFatalFailure()) return;

        // The spare Dovecot user of this test, filled before the program starts.
        user_ = "ivan";
        const fs::path maildir = fs::path(dovecot_.at("home")) / user_ / "Maildir";
        fill_maildir(maildir);
        output_of({"chown", "-R", dovecot_.at("maildir_owner"), maildir.string()});
        // The source's outgoing server is checked too: Postfix must know the user.
        quorvane::testing::add_password_line(fs::path(std::getenv("QUORVANE_PEER_SMTP")) / "auth/passwd",
                                             user_ + ":{PLAIN}" + dovecot_.at("spare_password") + "::::::");
        source_before_ = source_state(dovecot_, user_);

        screenshot_prefix_ = "e2e-migration-";
        std::string why;
        ASSERT_TRUE(open_window(why)) << why;
    }

    static void TearDownTestSuite() { stop_with_mail_peers(); }

    static inline std::string user_;
    static inline std::string source_before_;
};

TEST_F(MigrationThroughTheWindow, SignsInToTheDestination) {
    ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
    screenshot("01-destination");
    sign_in_to_destination(destination_->session_url);
}

TEST_F(MigrationThroughTheWindow, AddsTheImapSource) {
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
    choose("Imap");
    fill("E-mailadres", user_ + "@localhost");
    screenshot("02-source");
    fill("IMAP-server", "localhost:" + dovecot_.at("imaps_port"));
    fill("SMTP-server", "localhost:" + smtp_.at("smtps_port"));
    fill("Gebruikersnaam", user_);
    fill("Wachtwoord", dovecot_.at("spare_password"));
    press("Aanmelden");
    EXPECT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();
}

TEST_F(MigrationThroughTheWindow, MigratesEveryFolderAndRetriesTheRefusedMessage) {
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    // Every folder is offered, with its name decoded.
    for (const auto& folder : source_folders())
        EXPECT_TRUE(shows_text(folder.shown_name)) << folder.shown_name << "\n" << window_->page_text();
    screenshot("03-selection");
    press("Start migratie");

    // Progress shows while the run goes on; it ends with the one refused message in the failures.
    EXPECT_TRUE(window_->eventually("return document.querySelector('progress') !== null;"))
        << window_->page_text();
    screenshot("04-progress");
    ASSERT_TRUE(window_->eventually("return document.querySelector('.failure-list li') !== null;", {},
                                    std::chrono::seconds(600)))
        << window_->page_text();
    screenshot("05-failures");
    const Value reasons = failure_reasons();
    ASSERT_EQ(reasons.as_array() ? reasons.as_array()->size() : 0u, 1u) << quorvane::json::to_text(reasons);
    EXPECT_NE((*reasons.as_array())[0].as_string()->find("exceeds the limit"), std::string::npos)
        << quorvane::json::to_text(reasons);

    press("Mislukte onderdelen opnieuw proberen");
    // The retry starts as soon as the first failure shows, while the run may still be copying; the
    // bound grows with the messages so that a full-size run under the sanitizers can end in it.
    const auto bound = std::chrono::seconds(std::max(300, messages_per_folder * 20));
    ASSERT_TRUE(ends_without_failures(bound)) << window_->page_text();
    screenshot("06-completed");

    // The report is saved where the person chooses, and tells the run ended without failures.
    const fs::path report = work_ / "migratierapport.json";
    const auto saved = save_report(report);
    screenshot("07-report-saved");
    ASSERT_TRUE(saved) << read_file(report) << window_->page_text();
    EXPECT_EQ((*saved)["failures"], Value(Value::Array{})) << read_file(report);
    EXPECT_EQ((*saved)["run"]["state"], Value("completed")) << read_file(report);

    // The destination holds every message with the source's flags and keywords; the one in two
    // folders is in both.
    std::map<std::string, std::size_t> want;
    for (std::size_t folder = 0; folder < source_folders().size(); ++folder) {
        for (int i = 0; i < messages_per_folder; ++i) {
            ++want["messages"];
            const std::string flags = maildir_flags(i).value_or("");
            for (const auto& [letter, keyword] : std::map<char, std::string>{{'F', "$flagged"},
                                                                             {'R', "$answered"},
                                                                             {'S', "$seen"},
                                                                             {'a', "project"},
                                                                             {'b', "$label1"}})
                if (flags.find(letter) != std::string::npos) ++want[keyword];
        }
    }
    std::map<std::string, std::size_t> got;
    std::set<std::string> twice_kept_in;
    // One page of ids at a time, then those messages; the bound only keeps a broken answer from
    // looping.
    for (std::size_t position = 0, pages = 0; pages < 100; ++pages) {
        const Value query =
            destination_->call(R"([["Email/query",{"accountId":"A1","calculateTotal":true,"position":)" +
                                   std::to_string(position) + R"(},"0"]])",
                               destination_ca_);
        const Value& found = query["methodResponses"][0][1];
        const Value::Array* ids = found["ids"].as_array();
        ASSERT_NE(ids, nullptr) << quorvane::json::to_text(query);
        if (ids->empty()) break;
        position += ids->size();
        const Value answer = destination_->call(
            R"([["Email/get",{"accountId":"A1","ids":)" + quorvane::json::to_text(found["ids"]) +
                R"(,"properties":["keywords","mailboxIds","subject"]},"1"]])",
            destination_ca_);
        const Value::Array* list = answer["methodResponses"][0][1]["list"].as_array();
        ASSERT_NE(list, nullptr) << quorvane::json::to_text(answer);
        for (const Value& email : *list) {
            ++got["messages"];
            if (const auto* keywords = email["keywords"].as_object())
                for (const auto& [keyword, set] : *keywords)
                    if (set == Value(true)) ++got[keyword];
            const auto* boxes = email["mailboxIds"].as_object();
            if (email["subject"] == Value("INBOX 0") && boxes != nullptr)
                for (const auto& [box, set] : *boxes)
                    twice_kept_in.insert(box);
        }
        if (position >= found["total"].as_u64().value_or(0)) break;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(twice_kept_in.size(), 2u);
    const Value boxes = destination_->call(
        R"([["Mailbox/get",{"accountId":"A1","properties":["name"]},"0"]])", destination_ca_);
    const std::string names = quorvane::json::to_text(boxes["methodResponses"][0][1]["list"]);
    for (const auto& folder : source_folders()) {
        if (folder.server_name == "INBOX") continue;
        EXPECT_NE(names.find(quorvane::json::to_text(Value(folder.shown_name))), std::string::npos)
            << folder.shown_name << " " << names;
    }
}

TEST_F(MigrationThroughTheWindow, TheSourceIsUnchanged) {
    EXPECT_EQ(source_state(dovecot_, user_), source_before_);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--messages-per-folder="))
            messages_per_folder = std::stoi(std::string(argument.substr(22)));
    }
    if (!quorvane::e2e::read_settings(argc, argv)) return 2;
    return RUN_ALL_TESTS();
}
