// Crash recovery of the real program: a migration from Dovecot (IMAP) into the scripted JMAP server
// (a process of its own, so its store outlives every kill) is interrupted by SIGKILL again and again,
// and the program is started again each time with no one touching it. The run must go on by itself
// and end with every source message at the destination exactly once, verified, in the folder that
// matches its source folder and with its flags; the source mailbox must read the same after every
// run as before the first (messages, flags including \Recent, folders, UIDVALIDITY).
//
// The account set-up is what a user's earlier session leaves behind: the window (driven through
// WebDriver, calling the program's commands as its own page does) signs in to both accounts and
// starts the migration, then the window is closed. Every later start is a plain start of the program.
//
// Rounds alternate between a kill by the destination itself right after its n-th committed write and
// a kill after a random delay, as kill_rounds() of the program harness plays them; its seed is printed,
// and QUORVANE_CRASH_SEED replays the sequence.
// run-program-crash.sh sets up the display, the keyring, Dovecot and the profile folder around
// this test.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "e2e/webdriver.hpp"
#include "integration/program_harness/program_harness.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/testing/peer_env.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::read_file;
using quorvane::json::Value;
using quorvane::program_test::output_of;
using quorvane::program_test::text_of;

// Twenty kills, half by the destination and half timed; the range of the writes before the
// destination kills; the fewest timed kills that must find the program at work (after them the
// journal or the destination holds more than before), else the timed rounds proved nothing. About
// six in ten do: a kill in the first second after the lock, while the program opens its accounts
// and connects, leaves both as they were. Two keeps a run from failing by bad luck.
constexpr int kill_rounds = 20;
constexpr int most_writes = 4;
constexpr int fewest_timed_kills_changing_something = 2;

struct Settings {
    std::string program;
    std::string fake_server;
    std::string snapshot_script;
    fs::path work;
    fs::path profile;
};
Settings settings;

// The journal and lock of the program's profile.
const quorvane::program_test::Profile& profile() {
    static const quorvane::program_test::Profile profile(settings.profile);
    return profile;
}

// ---- the source ---------------------------------------------------------------------------------

// One message written into the source Maildir.
struct SourceMessage {
    std::string folder;   // as IMAP lists it ("INBOX", "Projects.2024")
    std::string flags;    // Maildir info letters ("FS"); empty for none
    bool recent = false;  // delivered into new/, so \Recent and unseen
};

std::string message_text(int n, std::mt19937& fill) {
    std::ostringstream out;
    out << "From: Sender " << n << " <sender" << n << "@source.test>\r\n"
        << "To: Alice <alice@localhost>\r\n"
        << "Subject: Message " << n << " of the crash test\r\n"
        << "Date: Mon, " << 1 + n % 28 << " Jan 2024 10:" << (10 + n % 50) << ":00 +0000\r\n"
        << "Message-ID: <crash-" << n << "@source.test>\r\n"
        << "MIME-Version: 1.0\r\n";
    // Bodies of a few hundred bytes to some tens of kilobytes; every tenth has an attachment.
    std::uniform_int_distribution<int> lines(5, 400);
    std::string body;
    for (int i = lines(fill); i > 0; --i)
        body +=
            "Line " + std::to_string(i) + " of message " + std::to_string(n) + ", some words to read.\r\n";
    if (n % 10 != 3) {
        out << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << body;
        return out.str();
    }
    out << "Content-Type: multipart/mixed; boundary=\"b" << n << "\"\r\n\r\n"
        << "--b" << n << "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        << body << "--b" << n << "\r\nContent-Type: application/octet-stream\r\n"
        << "Content-Disposition: attachment; filename=\"data" << n << ".bin\"\r\n"
        << "Content-Transfer-Encoding: base64\r\n\r\n";
    std::uniform_int_distribution<int> letter(0, 63);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int row = 0; row < 3000; ++row) {
        for (int i = 0; i < 76; ++i)
            out << alphabet[static_cast<std::size_t>(letter(fill))];
        out << "\r\n";
    }
    out << "--b" << n << "--\r\n";
    return out.str();
}

// Adds to the user's Maildir (which holds a few messages in INBOX and Archive already): an inbox with unseen,
// seen, flagged and answered messages and some still recent, a nested folder pair and an archive. The content
// is fixed; the kill points are random.
void seed_source(const std::map<std::string, std::string>& peer) {
    const fs::path maildir = fs::path(peer.at("home")) / peer.at("user") / "Maildir";
    std::mt19937 fill(20240101);
    const std::vector<std::pair<std::string, int>> folders = {
        {"INBOX", 60}, {"Projects", 24}, {"Projects.2024", 16}, {"Archive", 20}};
    const std::vector<std::string> flag_sets = {"S", "", "FS", "RS", "S", "F"};
    int n = 0;
    for (const auto& [folder, count] : folders) {
        const fs::path dir = folder == "INBOX" ? maildir : maildir / ("." + folder);
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(dir / sub);
        for (int i = 0; i < count; ++i, ++n) {
            const bool recent = folder == "INBOX" && i % 5 == 4;
            const std::string name =
                "17000" + std::to_string(10000 + n) + ".M" + std::to_string(n) + "P1.crash";
            const fs::path file =
                recent ? dir / "new" / name
                       : dir / "cur" /
                             (name + ":2," + flag_sets[static_cast<std::size_t>(n) % flag_sets.size()]);
            std::ofstream(file, std::ios::binary) << message_text(n, fill);
        }
    }
    std::ofstream(maildir / "subscriptions") << "Projects\nProjects.2024\nArchive\n";
    const std::string owner = peer.at("maildir_owner");
    EXPECT_TRUE(output_of({"chown", "-R", owner, maildir.string()})) << "chown " << owner;
}

// The source mailbox as an EXAMINE-only reader sees it (source_snapshot.py).
std::string source_snapshot(const std::map<std::string, std::string>& peer) {
    auto out = output_of({"python3", settings.snapshot_script, "localhost", peer.at("imaps_port"),
                          peer.at("user"), peer.at("password"), peer.at("ca")});
    EXPECT_TRUE(out) << "the source snapshot failed (its errors are in the test's output)";
    return out.value_or("");
}

// ---- the test -----------------------------------------------------------------------------------

TEST(ProgramCrash, KilledAgainAndAgainTheRunGoesOnByItselfAndCopiesEveryMessageOnceWithTheSourceUnchanged) {
    auto peer = quorvane::testing::read_peer_env("QUORVANE_PEER_DOVECOT");
    auto smtp = quorvane::testing::read_peer_env("QUORVANE_PEER_SMTP");
    ASSERT_TRUE(peer && smtp) << "run through run-program-crash.sh";
    seed_source(*peer);
    const std::string before = source_snapshot(*peer);
    ASSERT_FALSE(before.empty());
    std::size_t seeded = 0;
    for (std::size_t at = before.find("message "); at != std::string::npos;
         at = before.find("\nmessage ", at + 1))
        ++seeded;
    // Messages that nobody has seen yet carry \Recent; a session that opened a folder for writing
    // would take it away.
    ASSERT_NE(before.find("\\Recent"), std::string::npos) << before;

    quorvane::program_test::Destination destination;
    const std::string destination_password = "dest-secret-" + std::to_string(::getpid());
    ASSERT_TRUE(destination.start(settings.fake_server, settings.work / "destination-ca.pem", "dest",
                                  destination_password, settings.work / "destination.log"))
        << read_file(settings.work / "destination.log");
    ASSERT_TRUE(quorvane::program_test::trust_test_servers(
        settings.work, {peer->at("ca"), smtp->at("ca"), (settings.work / "destination-ca.pem").string()}));

    // The IMAP account, with the outgoing server it is checked against.
    const quorvane::program_test::AddSource add_imap = [&](const quorvane::e2e::WebDriver& page,
                                                           std::string& id) {
        const Value source = page.call(
            R"({"command":"account_add","args":{"settings":{"kind":"Imap","email":"alice@localhost",)"
            R"("display_name":"Alice","colour":"#2f6db5","sync_window":"All","endpoints":{)"
            R"("smtp_url":"smtps://localhost:)" +
            smtp->at("smtps_port") + R"(","imap_url":"imaps://localhost:)" + peer->at("imaps_port") +
            R"("}},"credentials":{"Password":{"username":)" +
            quorvane::json::to_text(Value(peer->at("user"))) + R"(,"password":)" +
            quorvane::json::to_text(Value(peer->at("password"))) +
            R"(}},"destination":false,"attemptId":null}})");
        ASSERT_EQ(text_of(source["status"]), "ok") << quorvane::json::to_text(source);
        id = text_of(source["data"]["id"]);
    };
    const auto mail = [](const Value& collection) { return text_of(collection["kind"]) == "mail"; };
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::first_session(settings.program, settings.work, profile(),
                                                                  destination.session_url(),
                                                                  destination_password, add_imap, mail, 4));
    EXPECT_EQ(source_snapshot(*peer), before) << "after the first session";

    quorvane::program_test::Kills kills;
    const fs::path log = settings.work / "program.log";
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::kill_rounds(
        {.program = settings.program,
         .log = log,
         .rounds = kill_rounds,
         .most_writes = most_writes,
         .after_round = [&] { ASSERT_EQ(source_snapshot(*peer), before) << "the source changed"; }},
        destination, profile(), kills));
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::last_start(settings.program, log, profile()));

    // Every kind of kill happened, so the checks below say something about resuming there.
    EXPECT_EQ(kills.timed, kill_rounds / 2);
    EXPECT_EQ(kills.by_destination, kill_rounds / 2);
    EXPECT_GT(kills.rounds_with_progress, 0);
    EXPECT_GE(kills.timed_changing_either, fewest_timed_kills_changing_something);
    EXPECT_GT(kills.between_import_and_record, 0U);

    // The journal: every message verified, none failed.
    EXPECT_EQ(profile().journal_rows("SELECT count(*),sum(state='verified'),sum(state='failed') FROM items"),
              std::to_string(seeded) + "|" + std::to_string(seeded) + "|0");

    // The destination: each source message once, in the mailbox matching its folder, with its flags.
    const auto dumped = destination.dump();
    ASSERT_TRUE(dumped);
    const std::map<std::string, std::string> expected_path = {{"INBOX", "Inbox"},
                                                              {"Projects", "Projects"},
                                                              {"Projects.2024", "Projects/2024"},
                                                              {"Archive", "Archive"}};
    const std::map<std::string, std::string> keyword_of = {
        {"\\Seen", "$seen"}, {"\\Flagged", "$flagged"}, {"\\Answered", "$answered"}, {"\\Draft", "$draft"}};
    std::vector<quorvane::program_test::ExpectedCopy> expected;
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("message ")) continue;
        std::istringstream words(line);
        std::string word, folder, uid, flags_text;
        words >> word >> folder >> uid;
        std::getline(words, flags_text, '(');
        std::getline(words, flags_text, ')');
        std::set<std::string> keywords;
        std::istringstream flag_words(flags_text);
        for (std::string flag; flag_words >> flag;)
            if (keyword_of.contains(flag)) keywords.insert(keyword_of.at(flag));
        expected.push_back({.name = folder + " " + uid,
                            .digest = line.substr(line.rfind(' ') + 1),
                            .path = expected_path.at(folder),
                            .keywords = std::move(keywords)});
    }
    EXPECT_EQ(expected.size(), seeded);
    EXPECT_EQ(quorvane::program_test::copies_not_once(*dumped, expected), std::vector<std::string>{});
    EXPECT_EQ((*dumped)["messages"].as_array()->size(), seeded);
    // Only a kill between an import and its record may make the program ask again for a message the
    // destination holds; asking again after any other restart is a duplicate the destination hid.
    const auto& answers = *(*dumped)["imports"].as_array();
    const auto again = std::count_if(answers.begin(), answers.end(), [](const Value& a) {
        return a["alreadyPresent"].as_bool().value_or(false);
    });
    EXPECT_LE(static_cast<std::size_t>(again), kills.between_import_and_record);
    const auto recorded = profile().recorded_targets();
    for (const auto& answer : answers)
        EXPECT_TRUE(recorded.contains(text_of(answer["id"]))) << text_of(answer["id"]) << " is unrecorded";

    // The source reads exactly as before.
    EXPECT_EQ(source_snapshot(*peer), before);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--program=")) settings.program = argument.substr(10);
        if (argument.starts_with("--fake-server=")) settings.fake_server = argument.substr(14);
        if (argument.starts_with("--snapshot=")) settings.snapshot_script = argument.substr(11);
        if (argument.starts_with("--work=")) settings.work = argument.substr(7);
        if (argument.starts_with("--profile=")) settings.profile = argument.substr(10);
    }
    if (settings.program.empty() || settings.fake_server.empty() || settings.snapshot_script.empty() ||
        settings.work.empty() || settings.profile.empty()) {
        std::fprintf(stderr,
                     "usage: program_crash_test --program=PATH --fake-server=PATH --snapshot=PATH --work=DIR "
                     "--profile=DIR\n");
        return 2;
    }
    const int failed = RUN_ALL_TESTS();
    curl_global_cleanup();
    return failed;
}
