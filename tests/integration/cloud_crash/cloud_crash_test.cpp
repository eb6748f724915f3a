// Crash recovery of the real program with cloud sources: a Gmail and a Microsoft 365 migration from
// the scripted cloud services (quorvane_fake_cloud_server, a process of its own, reached under the
// published host names inside the network namespace of tests/peers/netns.sh) into the scripted JMAP
// server (a process too, so that both outlive every kill) are each interrupted by SIGKILL ten times,
// and the program is started again each time with no one touching it, as program_crash does for an
// IMAP source (the rounds are the program harness's kill_rounds()).
//
// The account set-up is what a user's earlier session leaves behind: through the window, the
// destination is added with its password and the source with the browser sign-in, which the desktop's
// browser (Chromium, driven by tests/e2e/chromium_sign_in.mjs, as run-cloud-crash.sh registers it for
// https addresses) completes against the scripted sign-in; then the migration of the seeded folders
// starts and the window is closed.
//
// Afterwards: every seeded message is at the destination exactly once, verified, in the mailbox of
// its folder with its flags; the source was only read; the sign-in's refresh token is in the keychain
// (the gnome-keyring peer); and no secret the run used (the tokens the scripted sign-in issued, its
// client secret, the destination's password) is in any file of the profile, the program's other
// folders, the journal, the report or the program's output, byte for byte.
//
//   cloud_crash_test --program=PATH --jmap-server=PATH --cloud-server=PATH --keychain-dump=PATH
//                    --work=DIR --data=DIR [gtest arguments]

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "e2e/webdriver.hpp"
#include "integration/program_harness/program_harness.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::read_file;
using quorvane::json::Value;
using quorvane::program_test::text_of;

// Ten kills each, half by the destination and half timed; the timed kills that must find the
// program at work (see program_crash); the seeded folders besides the inbox and their messages.
constexpr int kill_count = 10;
constexpr int fewest_timed_kills_changing_something = 1;
constexpr int folders = 3;
constexpr int messages_per_folder = 15;
constexpr std::string_view email = "ann@example.com";

struct Settings {
    std::string program;
    std::string jmap_server;
    std::string cloud_server;
    std::string keychain_dump;
    fs::path work;
    fs::path data;  // XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME below one folder
};
Settings settings;

std::optional<Value> parsed_line(const std::optional<std::string>& line, std::size_t skip) {
    if (!line) return std::nullopt;
    auto parsed = quorvane::json::from_text<Value>(std::string_view(*line).substr(skip));
    if (!parsed) return std::nullopt;
    return *parsed;
}

// One cloud migration: its source, how its sign-in is asked for, and where its folders land.
struct Source {
    std::string name;          // "gmail", "graph": the key of the cloud server's dump
    std::string sign_in;       // the window's command: account_google, account_microsoft
    std::string inbox_folder;  // the dump's folder (Graph) or label (Gmail) of the inbox
};

class CloudCrash : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(settings.work);
        cloud_ = std::make_unique<quorvane::program_test::LineProcess>();
        ASSERT_TRUE(cloud_->start(
            {settings.cloud_server, "--ca-out", (settings.work / "cloud-ca.pem").string(), "--published",
             "--email", std::string(email), "--folders", std::to_string(folders), "--messages",
             std::to_string(messages_per_folder), "--events", "0", "--contacts", "0", "--tasks", "0"},
            settings.work / "cloud.log"));
        ASSERT_TRUE(cloud_->next_line("ready")) << read_file(settings.work / "cloud.log");
    }
    static void TearDownTestSuite() { cloud_.reset(); }

    static std::optional<Value> cloud_dump() { return parsed_line(cloud_->command("dump", "dump "), 5); }

    void migrate_killed_again_and_again(const Source& source);

    static inline std::unique_ptr<quorvane::program_test::LineProcess> cloud_;
};

// The secrets of a run: every token and authorization code the scripted sign-in issued, its clients'
// secrets, the destination's password.
std::vector<std::string> secrets_of(const Value& oauth, const std::string& destination_password) {
    std::vector<std::string> secrets{destination_password};
    for (const auto& [token, issued] : *oauth["refresh_tokens"].as_object())
        secrets.push_back(token);
    for (const auto& token : *oauth["access_tokens"].as_array())
        secrets.push_back(text_of(token));
    for (const auto& code : *oauth["codes"].as_array())
        secrets.push_back(text_of(code));
    for (const auto& secret : *oauth["client_secrets"].as_array())
        secrets.push_back(text_of(secret));
    return secrets;
}

// Every file below `roots` (and the files named) that holds one of `secrets`, byte for byte, as it
// is or percent-encoded as a form or URL would carry it: "<file>: <which secret>".
std::vector<std::string> files_holding(const std::vector<fs::path>& roots,
                                       const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    const auto percent = [](const std::string& text) {
        std::string out;
        for (const unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
                out += static_cast<char>(c);
            else {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", c);
                out += escaped;
            }
        }
        return out;
    };
    const auto scan = [&](const fs::path& file) {
        const std::string bytes = read_file(file);
        for (std::size_t i = 0; i < secrets.size(); ++i)
            if (bytes.find(secrets[i]) != std::string::npos ||
                bytes.find(percent(secrets[i])) != std::string::npos)
                found.push_back(file.string() + ": secret " + std::to_string(i) + " (" +
                                std::to_string(secrets[i].size()) + " bytes)");
    };
    for (const auto& root : roots) {
        if (fs::is_regular_file(root)) {
            scan(root);
            continue;
        }
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file()) scan(it->path());
    }
    return found;
}

// The secrets of the keychain's items, as the Secret Service hands them out on the session bus.
std::vector<std::string> keychain_secrets() {
    auto out = quorvane::e2e::output_of({settings.keychain_dump});
    EXPECT_TRUE(out) << "the keychain could not be read";
    std::vector<std::string> secrets;
    std::istringstream lines(out.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        auto item = quorvane::json::from_text<Value>(line);
        if (item) secrets.push_back(text_of((*item)["secret"]));
    }
    return secrets;
}

// Opens the window once more and writes the report of the profile's run, as the page receives it,
// to report.json in `work`; the window's program is ended with its WebDriver session.
void save_report(const fs::path& work) {
    std::string why;
    auto window = quorvane::e2e::Window::open(settings.program, why, work / "webdriver.log");
    ASSERT_NE(window, nullptr) << why;
    ASSERT_TRUE(window->page_loaded()) << "the page never loaded\n" << read_file(window->log());
    const Value runs = window->driver().call(R"({"command":"migration_runs","args":{}})");
    ASSERT_EQ(text_of(runs["status"]), "ok") << quorvane::json::to_text(runs);
    ASSERT_EQ(runs["data"].as_array()->size(), 1U) << quorvane::json::to_text(runs);
    const std::string id = text_of((*runs["data"].as_array())[0]["id"]);
    const Value report = window->driver().call(R"({"command":"migration_report","args":{"id":)" +
                                               quorvane::json::to_text(Value(id)) + "}}");
    ASSERT_EQ(text_of(report["status"]), "ok") << quorvane::json::to_text(report);
    std::ofstream(work / "report.json", std::ios::binary) << quorvane::json::to_text(report["data"]);
}

void CloudCrash::migrate_killed_again_and_again(const Source& source) {
    // A profile of its own, and a keyring shared with nothing else the test keeps.
    const fs::path work = settings.work / source.name;
    const fs::path data = settings.data / source.name;
    fs::create_directories(work);
    for (const char* folder : {"data", "config", "cache"})
        fs::create_directories(data / folder);
    ::setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (data / "cache").c_str(), 1);
    // The desktop's browser for https addresses (run-cloud-crash.sh wrote it into the first config
    // folder): the new config folder names it too.
    fs::copy_file(settings.data / "mimeapps.list", data / "config" / "mimeapps.list",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(data / "data" / "applications");
    fs::copy_file(settings.data / "quorvane-test-browser.desktop",
                  data / "data" / "applications" / "quorvane-test-browser.desktop",
                  fs::copy_options::overwrite_existing);
    const quorvane::program_test::Profile profile(data / "data" / "vantrel-daderized-migration" /
                                                  "profile-default");

    quorvane::program_test::Destination destination;
    const std::string destination_password = "dest-secret-" + source.name + "-" + std::to_string(::getpid());
    ASSERT_TRUE(destination.start(settings.jmap_server, work / "destination-ca.pem", "dest",
                                  destination_password, work / "destination.log"))
        << read_file(work / "destination.log");
    ASSERT_TRUE(quorvane::program_test::trust_test_servers(
        work, {(settings.work / "cloud-ca.pem").string(), (work / "destination-ca.pem").string()}));

    const quorvane::program_test::AddSource sign_in = [&](const quorvane::e2e::WebDriver& page,
                                                          std::string& id) {
        // The browser starts, loads the sign-in and comes back to the program: more than WebDriver's
        // default 30 seconds for a script on a loaded machine.
        page.command("POST", "/timeouts", R"({"script":300000})");
        const Value account = page.call(R"({"command":")" + source.sign_in +
                                        R"(","args":{"id":null,"email":")" + std::string(email) + R"("}})");
        ASSERT_EQ(text_of(account["status"]), "ok") << quorvane::json::to_text(account) << "\n"
                                                    << read_file(settings.work / "browser.log");
        id = text_of(account["data"]["id"]);
    };
    // The inbox and the seeded folders; Gmail's other system labels stay out.
    const auto seeded = [](const Value& collection) {
        const std::string name = text_of(collection["name"]);
        return text_of(collection["kind"]) == "mail" &&
               (name.starts_with("Folder-") || name == "INBOX" || name == "Inbox");
    };
    ASSERT_NO_FATAL_FAILURE(
        quorvane::program_test::first_session(settings.program, work, profile, destination.session_url(),
                                              destination_password, sign_in, seeded, folders + 1));

    quorvane::program_test::Kills kills;
    const fs::path log = work / "program.log";
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::kill_rounds(
        {.program = settings.program, .log = log, .rounds = kill_count, .most_writes = 4}, destination,
        profile, kills));
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::last_start(settings.program, log, profile));
    EXPECT_EQ(kills.timed, kill_count / 2);
    EXPECT_EQ(kills.by_destination, kill_count / 2);
    EXPECT_GE(kills.timed_changing_either, fewest_timed_kills_changing_something);

    // The journal: every message verified, none failed.
    const std::size_t total = (folders + 1) * messages_per_folder;
    EXPECT_EQ(profile.journal_rows("SELECT count(*),sum(state='verified'),sum(state='failed') FROM items"),
              std::to_string(total) + "|" + std::to_string(total) + "|0");

    // The destination: each seeded message once, in the mailbox of its folder, with its flags.
    const auto cloud = cloud_dump();
    ASSERT_TRUE(cloud);
    const Value& served = (*cloud)[source.name == "gmail" ? "google" : "graph"];
    std::vector<quorvane::program_test::ExpectedCopy> expected;
    for (const auto& message : *served["messages"].as_array()) {
        quorvane::program_test::ExpectedCopy copy{.name = text_of(message["id"]),
                                                  .digest = text_of(message["sha256"])};
        if (source.name == "gmail") {
            copy.keywords = {"$seen"};
            for (const auto& label : *message["labels"].as_array()) {
                const std::string id = text_of(label);
                if (id == "UNREAD") copy.keywords.erase("$seen");
                if (id == "STARRED") copy.keywords.insert("$flagged");
                if (id == "INBOX") copy.path = "Inbox";
                if (id.starts_with("Label_")) {
                    // Gmail hands a message's user labels on as keywords too, which JMAP writes in
                    // lower case.
                    copy.path = text_of(served["labels"][id]);
                    std::string keyword = copy.path;
                    std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    copy.keywords.insert(keyword);
                }
            }
        } else {
            const std::string folder = text_of(message["folder"]);
            copy.path =
                folder == source.inbox_folder ? "Inbox" : "Folder-" + folder.substr(folder.rfind('-') + 1);
            if (message["read"].as_bool().value_or(false)) copy.keywords = {"$seen"};
        }
        expected.push_back(std::move(copy));
    }
    ASSERT_EQ(expected.size(), total);
    const auto dumped = destination.dump();
    ASSERT_TRUE(dumped);
    EXPECT_EQ(quorvane::program_test::copies_not_once(*dumped, expected), std::vector<std::string>{});
    EXPECT_EQ((*dumped)["messages"].as_array()->size(), total);
    const auto& answers = *(*dumped)["imports"].as_array();
    const auto recorded = profile.recorded_targets();
    for (const auto& answer : answers)
        EXPECT_TRUE(recorded.contains(text_of(answer["id"]))) << text_of(answer["id"]) << " is unrecorded";
    // A migration only reads its source.
    EXPECT_EQ(quorvane::json::to_text(served["writes"]), "[]");

    // The report of the run, as the window shows it, kept beside the program's output for the scan.
    ASSERT_NO_FATAL_FAILURE(save_report(work));

    // The sign-in's refresh token is in the keychain, and no secret is anywhere else.
    const Value& oauth = (*cloud)["oauth"];
    // The scan below looks for something: the sign-in issued tokens.
    ASSERT_FALSE(oauth["access_tokens"].as_array()->empty());
    ASSERT_FALSE(oauth["refresh_tokens"].as_object()->empty());
    const auto in_keychain = keychain_secrets();
    std::size_t kept = 0;
    for (const auto& [token, issued] : *oauth["refresh_tokens"].as_object())
        kept += std::count_if(in_keychain.begin(), in_keychain.end(), [&](const std::string& secret) {
            return secret.find(token) != std::string::npos;
        });
    EXPECT_GE(kept, 1U) << "no refresh token of the sign-in is in the keychain";
    const auto secrets = secrets_of(oauth, destination_password);
    EXPECT_EQ(files_holding({data, log, work / "webdriver.log", work / "report.json"}, secrets),
              std::vector<std::string>{});
}

TEST_F(CloudCrash, GmailKilledTenTimesCopiesEveryMessageOnceAndKeepsItsTokensInTheKeychainOnly) {
    migrate_killed_again_and_again(
        Source{.name = "gmail", .sign_in = "account_google", .inbox_folder = "INBOX"});
}

TEST_F(CloudCrash, GraphKilledTenTimesCopiesEveryMessageOnceAndKeepsItsTokensInTheKeychainOnly) {
    migrate_killed_again_and_again(
        Source{.name = "graph", .sign_in = "account_microsoft", .inbox_folder = "AAMk-inbox"});
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        const auto value = [&](std::string_view name) { return std::string(argument.substr(name.size())); };
        if (argument.starts_with("--program=")) settings.program = value("--program=");
        if (argument.starts_with("--jmap-server=")) settings.jmap_server = value("--jmap-server=");
        if (argument.starts_with("--cloud-server=")) settings.cloud_server = value("--cloud-server=");
        if (argument.starts_with("--keychain-dump=")) settings.keychain_dump = value("--keychain-dump=");
        if (argument.starts_with("--work=")) settings.work = value("--work=");
        if (argument.starts_with("--data=")) settings.data = value("--data=");
    }
    if (settings.program.empty() || settings.jmap_server.empty() || settings.cloud_server.empty() ||
        settings.keychain_dump.empty() || settings.work.empty() || settings.data.empty()) {
        std::fprintf(stderr,
                     "usage: cloud_crash_test --program=PATH --jmap-server=PATH --cloud-server=PATH "
                     "--keychain-dump=PATH --work=DIR --data=DIR\n");
        return 2;
    }
    const int failed = RUN_ALL_TESTS();
    curl_global_cleanup();
    return failed;
}
