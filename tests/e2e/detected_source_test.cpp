// A source added through the program's window with the settings that detection finds, the way most
// people meet it: they type their e-mail address, ask the window to look the servers up, check what
// it found and give their password. The mail domain publishes only an MX record, as nearly every
// domain does, so detection finds the mail host and its standard secure ports.
//
// tests/peers/netns.sh runs this driver (under run-smoke.sh: a display, a keyring and a profile of
// its own) inside a network namespace where dnsmasq is the system resolver, Dovecot and Postfix take
// the standard mail ports and the system's CA bundle holds the test CAs. The scripted JMAP
// destination runs beside them on a free port and is typed in by hand. The cases share one program
// instance and run in the order written.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "migration_window.hpp"
#include "profile_view.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::Destination;
using quorvane::e2e::read_file;
using quorvane::e2e::Window;
using quorvane::json::Value;

using quorvane::e2e::settings;

// The address's domain has an MX record naming "localhost" and nothing else (tests/peers/dnsmasq.sh).
constexpr std::string_view mail_domain = "detect-mx.test";

// One message of the source mailbox: its folder as Dovecot names it, its subject, its Maildir flags
// (nullopt: still in new/, unread) and where the destination must keep it, with which keywords.
struct SourceMessage {
    std::string folder;
    std::string subject;
    std::optional<std::string> flags;
    std::string destination_mailbox;
    std::set<std::string> keywords;
};

const std::vector<SourceMessage>& source_messages() {
    static const std::vector<SourceMessage> messages = {
        {"INBOX", "Offerte dakgoot", "S", "Inbox", {"$seen"}},
        {"INBOX", "Verjaardag oma", "FS", "Inbox", {"$seen", "$flagged"}},
        {"INBOX", "Nieuwe factuur", std::nullopt, "Inbox", {}},
        // The Dutch name of an archive folder: its messages go to the destination's archive.
        {"Archief", "Belastingaangifte 2022", "RS", "Archive", {"$seen", "$answered"}},
        {"Archief", "Huurcontract", "S", "Archive", {"$seen"}},
    };
    return messages;
}

// Writes the messages straight into `maildir` (Maildir++: a folder is a dot directory) and
// subscribes the folders, as a mail client would have.
void fill_maildir(const fs::path& maildir) {
    int n = 0;
    std::set<std::string> folders;
    for (const auto& message : source_messages()) {
        const fs::path dir = message.folder == "INBOX" ? maildir : maildir / ("." + message.folder);
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(dir / sub);
        if (message.folder != "INBOX") folders.insert(message.folder);
        ++n;
        const std::string text = "From: Bob <bob@peer.test>\r\nTo: <dave@" + std::string(mail_domain) +
                                 ">\r\nSubject: " + message.subject +
                                 "\r\nDate: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <detected-" +
                                 std::to_string(n) +
                                 "@peer.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
                                 "charset=utf-8\r\n\r\n" +
                                 message.subject + "\r\n";
        const std::string base = std::to_string(1700000000 + n) + ".M" + std::to_string(n) + "P1.detected";
        if (!message.flags)
            std::ofstream(dir / "new" / base, std::ios::binary) << text;
        else
            std::ofstream(dir / "cur" / (base + ":2," + *message.flags), std::ios::binary) << text;
    }
    std::ofstream subscriptions(maildir / "subscriptions");
    for (const auto& folder : folders)
        subscriptions << folder << "\n";
}

class SourceFoundByDetection : public quorvane::e2e::WindowSteps {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("QUORVANE_NETNS_WEB") == nullptr) return;  // every case skips, see SetUp
        curl_global_init(CURL_GLOBAL_DEFAULT);
        dovecot_ = quorvane::testing::read_peer_env("QUORVANE_PEER_DOVECOT").value_or(Env{});
        ASSERT_FALSE(dovecot_.empty() || std::getenv("QUORVANE_PEER_SMTP") == nullptr)
            << "the peers are not running: run through ctest";
        const fs::path smtp_state = std::getenv("QUORVANE_PEER_SMTP");

        make_work_folder("detected");
        destination_ca_ = work_ / "destination-ca.pem";
        destination_ =
            Destination::start(destination_ca_, {"--user", "user", "--password", "secret", "--mailbox",
                                                 "Inbox:inbox", "--mailbox", "Archive:archive"})
                .release();
        ASSERT_NE(destination_, nullptr);
        // The mail servers' CAs are in the system's bundle already; the destination made its own
        // just now, so the program is given both.
        const fs::path trusted = work_ / "trusted.pem";
        std::ofstream(trusted) << read_file("/etc/ssl/certs/ca-certificates.crt")
                               << read_file(destination_ca_);
        ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);

        // A spare Dovecot user; both servers take the address's local part as the user name.
        user_ = "dave";
        const fs::path maildir = fs::path(dovecot_.at("home")) / user_ / "Maildir";
        fill_maildir(maildir);
        quorvane::e2e::output_of({"chown", "-R", dovecot_.at("maildir_owner"), maildir.string()});
        quorvane::testing::add_password_line(smtp_state / "auth/passwd",
                                             user_ + ":{PLAIN}" + dovecot_.at("spare_password") + "::::::");
        source_before_ = quorvane::e2e::source_state(dovecot_, user_);

        screenshot_prefix_ = "e2e-detected-source-";
        std::string why;
        ASSERT_TRUE(open_window(why)) << why;
    }

    static void TearDownTestSuite() {
        close_window();
        delete destination_;
        destination_ = nullptr;
        if (std::getenv("QUORVANE_NETNS_WEB") != nullptr) curl_global_cleanup();
        end_work_folder();
    }

    void SetUp() override {
        if (std::getenv("QUORVANE_NETNS_WEB") == nullptr)
            GTEST_SKIP() << "runs only inside the network namespace that tests/peers/netns.sh makes";
        WindowSteps::SetUp();
    }

    // What the field labelled `label` holds now; null when there is no such field.
    static Value shown_value(std::string_view label) {
        return window_->driver().run(
            "return [...document.querySelectorAll('label')]"
            ".find((l) => l.textContent.trim() === arguments[0])?.control?.value ?? null;",
            Value::Array{Value(std::string(label))});
    }

    static std::string email() { return user_ + "@" + std::string(mail_domain); }

    static inline std::string user_;
    static inline std::string source_before_;
};

TEST_F(SourceFoundByDetection, SignsInToTheDestination) {
    ASSERT_TRUE(shows_heading("Waar mag alles naartoe?")) << window_->page_text();
    sign_in_to_destination(destination_->session_url);
}

// Only the address is typed: the lookup fills in the servers and the user name for the person to
// check, the password is given, and the source is stored with exactly what was found.
TEST_F(SourceFoundByDetection, AddsTheImapSourceWithTheFoundServers) {
    ASSERT_TRUE(shows_heading("Welk account wil je overzetten?")) << window_->page_text();
    choose("Imap");
    fill("E-mailadres", email());
    press("Serverinstellingen zoeken");
    ASSERT_TRUE(
        shows_notice("Server gevonden. Controleer of dit je oorspronkelijke server is voordat je aanmeldt.",
                     std::chrono::seconds(90)))
        << window_->page_text();
    screenshot("01-found");

    // What the person is shown to check before any password goes there: the mail host of the MX
    // record on the implicit-TLS ports, and the whole address as the user name.
    const struct {
        const char* label;
        std::string shown;
    } fields[] = {
        {"IMAP-server", "localhost:993"},
        {"SMTP-server", "localhost:465"},
        {"Gebruikersnaam", email()},
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.label);
        EXPECT_TRUE(shows_value(field.label, field.shown))
            << quorvane::json::to_text(shown_value(field.label));
    }

    fill("Wachtwoord", dovecot_.at("spare_password"));
    press("Aanmelden");
    EXPECT_TRUE(shows_heading("Wat wil je meenemen?", std::chrono::seconds(90))) << window_->page_text();
    EXPECT_EQ(window_->shown_alerts(), Value(Value::Array{})) << window_->page_text();

    // The stored source: the typed address and the servers detection found, nothing typed over them.
    const std::string row = quorvane::e2e::store_rows(
        settings.profile, "SELECT email, settings_json FROM accounts WHERE kind='imap'");
    const auto bar = row.find('|');
    ASSERT_NE(bar, std::string::npos) << row;
    EXPECT_EQ(row.substr(0, bar), email());
    const auto stored = quorvane::json::from_text<Value>(row.substr(bar + 1));
    ASSERT_TRUE(stored) << row;
    const struct {
        const char* key;
        const char* found;
    } endpoints[] = {
        {"imap_url", "imaps://localhost:993"},
        {"smtp_url", "smtps://localhost:465"},
    };
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint.key);
        EXPECT_EQ((*stored)["endpoints"][endpoint.key], Value(endpoint.found)) << row;
    }
}

TEST_F(SourceFoundByDetection, MigratesBothFolders) {
    ASSERT_TRUE(shows_heading("Wat wil je meenemen?")) << window_->page_text();
    EXPECT_TRUE(shows_text("Archief")) << window_->page_text();
    screenshot("02-selection");
    press("Start migratie");

    // Whatever final state the run reaches, then that it is the complete one.
    ASSERT_TRUE(window_->eventually(
        "return ['Je migratie is klaar', 'Migratie afgerond met aandachtspunten', 'Migratie gestopt', "
        "'Meld je opnieuw aan'].includes(document.querySelector('main h1')?.textContent);",
        {}, std::chrono::seconds(300)))
        << window_->page_text();
    screenshot("03-completed");
    EXPECT_EQ(window_->heading(), Value("Je migratie is klaar")) << window_->page_text();

    // Every message is in the destination once, in its folder's mailbox, with its flags as keywords.
    const Value boxes = destination_->call(
        R"([["Mailbox/get",{"accountId":"A1","properties":["name"]},"0"]])", destination_ca_);
    std::map<std::string, std::string> box_names;
    if (const auto* list = boxes["methodResponses"][0][1]["list"].as_array())
        for (const Value& box : *list)
            if (box["id"].is_string() && box["name"].is_string())
                box_names[*box["id"].as_string()] = *box["name"].as_string();
    const Value answer = destination_->call(
        R"([["Email/query",{"accountId":"A1"},"0"],)"
        R"(["Email/get",{"accountId":"A1","#ids":{"resultOf":"0","name":"Email/query","path":"/ids"},)"
        R"("properties":["subject","mailboxIds","keywords"]},"1"]])",
        destination_ca_);
    const Value::Array* emails = answer["methodResponses"][1][1]["list"].as_array();
    ASSERT_NE(emails, nullptr) << quorvane::json::to_text(answer);
    std::multiset<std::string> got;
    for (const Value& message : *emails) {
        std::string line = message["subject"].as_string() ? *message["subject"].as_string() : "?";
        if (const auto* ids = message["mailboxIds"].as_object())
            for (const auto& [id, in] : *ids)
                if (in == Value(true)) line += " in " + box_names[id];
        if (const auto* keywords = message["keywords"].as_object())
            for (const auto& [keyword, set] : *keywords)
                if (set == Value(true)) line += " " + keyword;
        got.insert(line);
    }
    std::multiset<std::string> want;
    for (const auto& message : source_messages()) {
        std::string line = message.subject + " in " + message.destination_mailbox;
        for (const auto& keyword : message.keywords)
            line += " " + keyword;
        want.insert(line);
    }
    EXPECT_EQ(got, want) << quorvane::json::to_text(answer);
}

TEST_F(SourceFoundByDetection, TheSourceIsUnchanged) {
    EXPECT_EQ(quorvane::e2e::source_state(dovecot_, user_), source_before_);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!quorvane::e2e::read_settings(argc, argv)) return 2;
    return RUN_ALL_TESTS();
}
