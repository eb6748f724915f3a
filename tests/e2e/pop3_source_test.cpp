// A migration from a POP3 source through the program's window: WebKitWebDriver drives the real
// binary from the destination sign-in to the saved report, with Dovecot's POP3 service (tests/peers)
// as the source and the scripted JMAP server as the destination. POP3 has one folder, the Inbox;
// every message must arrive there byte for byte and once, the upload the destination refuses first
// is shown among the failures and goes through when retried, and the source stays as it was. The
// cases share one program instance and run in the order written.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "migration_window.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "quorvane/text/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::Destination;
using quorvane::e2e::output_of;
using quorvane::e2e::read_file;
using quorvane::e2e::settings;
using quorvane::e2e::source_state;
using quorvane::json::Value;

// The messages of the source's Inbox: file name in the Maildir (new/ for one not yet seen by any
// client) and its bytes. Lines that start with a dot travel dot-stuffed over POP3, a text in UTF-8
// and a larger attachment check that the bytes arrive unchanged.
struct SourceMessage {
    std::string file;
    std::string text;
};

std::string message_text(int n, const std::string& subject, const std::string& body) {
    return "From: Bob <bob@peer.test>\r\nTo: pop9@localhost\r\nSubject: " + subject +
           "\r\nDate: Mon, 13 Nov 2023 10:0" + std::to_string(n) + ":00 +0000\r\nMessage-ID: <pop-e2e-" +
           std::to_string(n) +
           "@peer.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
           "\r\n";
}

std::vector<SourceMessage> source_messages() {
    std::string attachment;
    for (int line = 0; line < 2000; ++line)
        attachment += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    const std::string with_attachment =
        "From: Bob <bob@peer.test>\r\nTo: pop9@localhost\r\nSubject: Offerte\r\nDate: Mon, 13 Nov 2023 "
        "10:05:00 "
        "+0000\r\nMessage-ID: <pop-e2e-5@peer.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
        "boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nZie "
        "bijlage.\r\n--b1\r\n"
        "Content-Type: application/octet-stream; name=\"offerte.bin\"\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\n" +
        attachment + "--b1--\r\n";
    return {
        {"cur/1700000001.M1P9.e2e:2,S", message_text(1, "Lunch", "Om twaalf uur?")},
        {"cur/1700000002.M2P9.e2e:2,FS", message_text(2, "Grüße aus Köln", "Viele Grüße, schöne Tage!")},
        {"cur/1700000003.M3P9.e2e:2,", message_text(3, "Punten", ".een regel met een punt\r\n..twee\r\n.")},
        {"new/1700000004.M4P9.e2e", message_text(4, "Nog niet gelezen", "Nieuw bericht")},
        {"cur/1700000005.M5P9.e2e:2,RS", with_attachment},
    };
}

// The source's state without \Recent: Dovecot gives that flag to the first session that opens the
// mailbox for writing, and POP3 has no read-only sign-in, so any POP3 client's visit takes it. What
// stays is what a reader may not change: the messages, their UIDs, content and flags, and the
// mailbox's UIDVALIDITY, UIDNEXT and unseen count.
std::string lasting_state(const std::string& state) {
    static const std::regex recent(R"(\\Recent|recent=[0-9]+ )");
    static const std::regex line_end(R"( +\n)");
    return std::regex_replace(std::regex_replace(state, recent, ""), line_end, "\n");
}

class Pop3SourceThroughTheWindow : public quorvane::e2e::WindowSteps {
  protected:
    static void SetUpTestSuite() {
        // The first upload is refused as too large; the same message is accepted when retried.
        start_with_mail_peers("pop3", {"--user", "user", "--password", "secret", "--mailbox", "Inbox:inbox",
                                       "--refuse-uploads", "1"});
        if (HasFatalFailure()) return;

        // pop9 is this test's own POP3 mailbox, filled on disk before the program starts.
        const fs::path maildir = fs::path(dovecot_.at("home")) / user_ / "Maildir";
        for (const auto& message : source_messages())
            std::ofstream(maildir / message.file, std::ios::binary) << message.text;
        output_of({"chown", "-R", dovecot_.at("maildir_owner"), maildir.string()});
        // The source's outgoing server is checked too: Postfix must know the user.
        quorvane::testing::add_password_line(fs::path(std::getenv("QUORVANE_PEER_SMTP")) / "auth/passwd",
                                             user_ + ":{PLAIN}" + dovecot_.at("pop_password") + "::::::");
        source_before_ = source_state(dovecot_, user_);

        screenshot_prefix_ = "e2e-pop3-";
        std::string why;
        ASSERT_TRUE(open_window(why)) << why;
    }

    static void TearDownTestSuite() { stop_with_mail_peers(); }

    // Fills the POP3 source's fields of the source step, with `password`.
    static void fill_source(const std::string& password) {
        choose("Pop3");
        fill("E-mailadres", user_ + "@localhost");
        fill("POP3-server", "localhost:" + dovecot_.at("pop3s_port"));
        fill("SMTP-server", "localhost:" + smtp_.at("smtps_port"));
        fill("Gebruikersnaam", user_);
        fill("Wachtwoord", password);
    }

    static inline const std::string user_ = "pop9";
    static inline std::string source_before_;
};

TEST_F(Pop3SourceThroughTheWindow, SignsInToTheDestination) {
    ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
    screenshot("01-destination");
    sign_in_to_destination(destination_->session_url);
}

TEST_F(Pop3SourceThroughTheWindow, AddsThePop3SourceAfterAWrongPassword) {
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
    // A wrong password is shown as such, and the step stays.
    fill_source("not the password");
    press("Aanmelden");
    EXPECT_TRUE(window_->eventually("return document.querySelectorAll('[role=alert]').length > 0;", {},
                                    std::chrono::seconds(90)))
        << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{Value("Sign in required")}))
        << window_->page_text();
    EXPECT_TRUE(shows_heading("Welk account wil je overzetten?"));

    fill_source(dovecot_.at("pop_password"));
    screenshot("02-source");
    press("Aanmelden");
    EXPECT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();
}

TEST_F(Pop3SourceThroughTheWindow, MigratesTheInboxAndRetriesTheRefusedMessage) {
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    // POP3 offers the one folder it has.
    EXPECT_EQ(offered(), Value(Value::Array{Value("Inbox")})) << window_->page_text();
    screenshot("03-selection");
    press("Start migratie");
    EXPECT_TRUE(window_->eventually("return document.querySelector('progress') !== null;"))
        << window_->page_text();
    screenshot("04-progress");

    ASSERT_TRUE(window_->eventually("return document.querySelector('.failure-list li') !== null;", {},
                                    std::chrono::seconds(300)))
        << window_->page_text();
    screenshot("05-failures");
    const Value reasons = failure_reasons();
    ASSERT_EQ(reasons.as_array() ? reasons.as_array()->size() : 0u, 1u) << quorvane::json::to_text(reasons);
    EXPECT_NE((*reasons.as_array())[0].as_string()->find("exceeds the limit"), std::string::npos)
        << quorvane::json::to_text(reasons);

    press("Mislukte onderdelen opnieuw proberen");
    ASSERT_TRUE(ends_without_failures(std::chrono::seconds(300))) << window_->page_text();
    screenshot("06-completed");

    const fs::path report = work_ / "pop3-rapport.json";
    const auto saved = save_report(report);
    screenshot("07-report-saved");
    ASSERT_TRUE(saved) << read_file(report) << window_->page_text();
    EXPECT_EQ((*saved)["failures"], Value(Value::Array{})) << read_file(report);
    EXPECT_EQ((*saved)["run"]["state"], Value("completed")) << read_file(report);

    // The destination's Inbox holds each message once, with the source's exact bytes.
    std::multiset<std::string> want;
    for (const auto& message : source_messages())
        want.insert(quorvane::text::to_hex_lower(quorvane::text::sha256(message.text)) + " " +
                    std::to_string(message.text.size()));
    const Value dump = destination_->dump();
    const Value::Array* messages = dump["messages"].as_array();
    ASSERT_NE(messages, nullptr) << quorvane::json::to_text(dump);
    std::multiset<std::string> got;
    for (const Value& message : *messages) {
        got.insert(*message["sha256"].as_string() + " " +
                   std::to_string(message["size"].as_u64().value_or(0)));
        EXPECT_EQ(message["mailboxIds"], Value(Value::Array{Value("M1")}))
            << quorvane::json::to_text(message);
    }
    EXPECT_EQ(got, want);
}

TEST_F(Pop3SourceThroughTheWindow, TheSourceIsUnchanged) {
    EXPECT_EQ(lasting_state(source_state(dovecot_, user_)), lasting_state(source_before_));
    EXPECT_NE(source_before_.find("unseen=2"), std::string::npos) << source_before_;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!quorvane::e2e::read_settings(argc, argv)) return 2;
    return RUN_ALL_TESTS();
}
