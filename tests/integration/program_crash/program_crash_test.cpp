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
// Rounds alternate between a kill by the destination itself right after its n-th committed write
// (before its answer reaches the program: the moment when the server holds a message the journal
// does not know of yet) and a kill after a random delay. A timed kill's delay counts from the moment
// the program holds its profile's lock, which it takes as it opens its accounts and journal: the
// seconds a program takes to bring up its window before that would swallow most of a fixed delay,
// and a kill then tests nothing. The delay is measured on the previous round's program (a kill by the
// destination, since the rounds alternate and those come first): its first write came some time
// after it took the lock, and it died some time after that. Each delay is that first write's time
// plus a random share, from -0.5 to 1, of the span from the first write to the death, so about a
// third of the timed kills land while the program opens the profile, connects and lists, and the rest
// while it copies, however fast the build is; writes come quickly once copying starts, and a share of
// the whole span would mostly land before them. The shares and the write counts come
// from a seeded generator; the seed is printed, and QUORVANE_CRASH_SEED replays the sequence.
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
using quorvane::program_test::Clock;
using quorvane::program_test::ended;
using quorvane::program_test::in_ms;
using quorvane::program_test::longest_start;
using quorvane::program_test::output_of;
using quorvane::program_test::reap;
using quorvane::program_test::spawn;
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

// The scripted destination as a process, which reports each committed write as it happens.
class Destination {
  public:
    bool start(const fs::path& ca_out, const std::string& user, const std::string& password) {
        if (!process_.start({settings.fake_server, "--ca-out", ca_out.string(), "--user", user, "--password",
                             password, "--mailbox", "Inbox:inbox", "--mailbox", "Sent:sent", "--mailbox",
                             "Archive:archive", "--already-exists"},
                            settings.work / "destination.log"))
            return false;
        const auto first = process_.next_line("origin ");
        if (!first) return false;
        const auto session = first->find(" session ");
        if (session == std::string::npos) return false;
        session_url_ = first->substr(session + 9);
        return true;
    }

    [[nodiscard]] const std::string& session_url() const { return session_url_; }

    // Forgets the writes reported so far; first_write() then tells when the next one was.
    void mark() { process_.mark("write "); }
    std::optional<Clock::time_point> first_write() { return process_.first_since_mark(); }

    // Arms the destination to kill `victim` right after its n-th write from now (0 disarms).
    bool arm(pid_t victim, int writes) {
        return process_
            .command("kill " + std::to_string(victim) + " after " + std::to_string(writes), "armed")
            .has_value();
    }

    // Mailboxes, messages and import answers as the destination holds them now.
    std::optional<Value> dump() {
        auto line = process_.command("dump", "dump ");
        if (!line) return std::nullopt;
        auto parsed = quorvane::json::from_text<Value>(std::string_view(*line).substr(5));
        if (!parsed) return std::nullopt;
        return *parsed;
    }

  private:
    quorvane::program_test::LineProcess process_;
    std::string session_url_;
};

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

// ---- the user's first session -------------------------------------------------------------------

// Signs in to both accounts and starts a migration of every source folder through the window, as the
// page does, then closes the window. The account ids, or a failure.
void first_session(const std::string& session_url, const std::map<std::string, std::string>& peer,
                   const std::map<std::string, std::string>& smtp, const std::string& destination_password) {
    std::string why;
    auto window = quorvane::e2e::Window::open(settings.program, why, settings.work / "webdriver.log");
    ASSERT_NE(window, nullptr) << why;
    ASSERT_TRUE(window->page_loaded()) << "the page never loaded\n" << read_file(window->log());
    const quorvane::e2e::WebDriver& page = window->driver();

    const Value destination = page.call(
        R"({"command":"account_add","args":{"settings":{"kind":"Vantrel","email":"dest@localhost",)"
        R"("display_name":"Destination","colour":"#2f6db5","sync_window":"All","endpoints":{)"
        R"("jmap_session_url":)" +
        quorvane::json::to_text(Value(session_url)) +
        R"(}},"credentials":{"Password":{"username":"dest","password":)" +
        quorvane::json::to_text(Value(destination_password)) + R"(}},"destination":true,"attemptId":null}})");
    ASSERT_EQ(text_of(destination["status"]), "ok") << quorvane::json::to_text(destination);
    const std::string target = text_of(destination["data"]["id"]);

    const Value source = page.call(
        R"({"command":"account_add","args":{"settings":{"kind":"Imap","email":"alice@localhost",)"
        R"("display_name":"Alice","colour":"#2f6db5","sync_window":"All","endpoints":{)"
        R"("smtp_url":"smtps://localhost:)" +
        smtp.at("smtps_port") + R"(","imap_url":"imaps://localhost:)" + peer.at("imaps_port") +
        R"("}},"credentials":{"Password":{"username":)" + quorvane::json::to_text(Value(peer.at("user"))) +
        R"(,"password":)" + quorvane::json::to_text(Value(peer.at("password"))) +
        R"(}},"destination":false,"attemptId":null}})");
    ASSERT_EQ(text_of(source["status"]), "ok") << quorvane::json::to_text(source);
    const std::string from = text_of(source["data"]["id"]);

    const Value catalog = page.call(R"({"command":"migration_catalog","args":{"source":")" + from +
                                    R"(","target":")" + target + R"("}})");
    ASSERT_EQ(text_of(catalog["status"]), "ok") << quorvane::json::to_text(catalog);
    Value::Array selections;
    for (const auto& collection : *catalog["data"]["collections"].as_array()) {
        if (text_of(collection["kind"]) != "mail") continue;
        selections.push_back(Value(Value::Object{{"key", collection["key"]}, {"target", Value(nullptr)}}));
    }
    ASSERT_EQ(selections.size(), 4U) << quorvane::json::to_text(catalog);
    const Value started =
        page.call(R"({"command":"migration_start","args":{"source":")" + from + R"(","target":")" + target +
                  R"(","selections":)" + quorvane::json::to_text(Value(std::move(selections))) + "}}");
    ASSERT_EQ(text_of(started["status"]), "ok") << quorvane::json::to_text(started);
    // The user closes the window while the run goes on, as the page's own close button does. The
    // program must end by itself: ending the WebDriver session would kill it instead, and would do
    // so only if the driver got to it before the driver itself was ended.
    const auto closing = Clock::now();
    // The script returns before the call is posted; its answer may still be lost with the window.
    const Value close_script(Value::Object{
        {"script", Value("const call = arguments[0];"
                         "setTimeout(() => window.webkit.messageHandlers.quorvane.postMessage(call), 0);"
                         "return true;")},
        {"args", Value(Value::Array{Value(R"({"command":"plugin:window|close"})")})}});
    (void)page.request("POST", "/session/" + page.session + "/execute/sync",
                       quorvane::json::to_text(close_script));
    const bool released = profile().released();
    std::cout << "first session: profile " << (released ? "released " : "still held ")
              << in_ms(Clock::now() - closing) << " after the window was closed" << std::endl;
    ASSERT_TRUE(released) << "the first session's program did not end after its window was closed";
    window.reset();
}

// ---- the test -----------------------------------------------------------------------------------

struct Kills {
    int timed = 0;
    int by_destination = 0;
    std::size_t between_import_and_record = 0;
    std::size_t answers_checked = 0;
    int rounds_with_progress = 0;
    // Timed kills after which the journal or the destination held more than before: the ones
    // that found the program at work rather than still starting.
    int timed_changing_journal = 0;
    int timed_changing_destination = 0;
    int timed_changing_either = 0;
};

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

    Destination destination;
    const std::string destination_password = "dest-secret-" + std::to_string(::getpid());
    ASSERT_TRUE(destination.start(settings.work / "destination-ca.pem", "dest", destination_password))
        << read_file(settings.work / "destination.log");
    ASSERT_TRUE(quorvane::program_test::trust_test_servers(
        settings.work, {peer->at("ca"), smtp->at("ca"), (settings.work / "destination-ca.pem").string()}));

    ASSERT_NO_FATAL_FAILURE(first_session(destination.session_url(), *peer, *smtp, destination_password));
    EXPECT_EQ(source_snapshot(*peer), before) << "after the first session";

    const std::uint64_t seed_value = quorvane::program_test::pick_seed();
    std::cout << "kill points from seed " << seed_value << " (QUORVANE_CRASH_SEED=" << seed_value
              << " replays them)" << std::endl;
    ::testing::Test::RecordProperty("crash_seed", std::to_string(seed_value));
    std::mt19937_64 prng(seed_value);
    std::uniform_real_distribution<double> share_of_copying(-0.5, 1.0);
    std::uniform_int_distribution<int> writes(1, most_writes);

    Kills kills;
    const fs::path log = settings.work / "program.log";
    bool finished_early = false;
    std::size_t verified_before = profile().verified_items();
    std::string progress_before = profile().journal_progress();
    // When the previous round's program wrote first and when it died, counted from its taking the lock.
    Clock::duration previous_first_write{};
    Clock::duration previous_work{};
    for (int round = 0; round < kill_rounds && !finished_early; ++round) {
        SCOPED_TRACE("kill round " + std::to_string(round));
        const bool timed = round % 2 == 1;
        destination.mark();
        const auto spawned = Clock::now();
        const pid_t program = spawn({settings.program}, log);
        ASSERT_GT(program, 0);
        std::optional<int> status;
        // Armed before the program can write anything: it takes the lock long before its first write.
        if (!timed) {
            ASSERT_TRUE(destination.arm(program, writes(prng)));
        }
        const bool locked = profile().taken_by(program, status);
        const auto working_since = Clock::now();
        if (!locked) {
            const std::string stacks =
                status ? std::string() : quorvane::program_test::thread_stacks(program);
            if (!status) ::kill(program, SIGKILL);
            if (!timed) {
                ASSERT_TRUE(destination.arm(program, 0));
            }
            FAIL() << "the program was never seen holding its profile's lock ("
                   << (status ? "it ended with wait status " + std::to_string(*status)
                              : "it was still starting after " + in_ms(longest_start))
                   << ")\n"
                   << read_file(log) << stacks;
        }
        Clock::duration delay{};
        if (timed) {
            const auto copying = previous_work - previous_first_write;
            delay = std::max(Clock::duration::zero(),
                             previous_first_write + std::chrono::duration_cast<Clock::duration>(
                                                        copying * share_of_copying(prng)));
            const auto until = working_since + delay;
            while (!status && Clock::now() < until) {
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
                status = ended(program);
            }
            if (!status) ::kill(program, SIGKILL);
        } else {
            // The run may end before the destination sees that many writes; then nothing is left to
            // interrupt. The bound keeps a hung program from hanging the test.
            for (int i = 0; i < 15000 && !status; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                status = ended(program);
                if (!status && i % 100 == 99 && profile().run_state() == "completed/finished") {
                    finished_early = true;
                    ::kill(program, SIGKILL);
                }
            }
            ASSERT_TRUE(destination.arm(program, 0));
            if (!status && !finished_early) {
                ::kill(program, SIGKILL);
                FAIL() << "the destination's writes stopped\n" << read_file(log);
            }
        }
        previous_work = Clock::now() - working_since;
        const auto first_write = destination.first_write();
        previous_first_write = first_write ? *first_write - working_since : Clock::duration::zero();
        if (!status) status = reap(program);
        ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "status " << *status << "\n"
                                                                          << read_file(log);
        if (!finished_early) ++(timed ? kills.timed : kills.by_destination);
        ASSERT_TRUE(profile().released());

        // The engine imports one message at a time and records each answer before anything else,
        // so of the answers given since the last kill at most one, the newest, can lack its record.
        const auto recorded = profile().recorded_targets();
        const auto dumped = destination.dump();
        ASSERT_TRUE(dumped);
        const auto& answers = *(*dumped)["imports"].as_array();
        const std::string progress = profile().journal_progress();
        const bool journal_changed = progress != progress_before;
        const bool destination_changed = answers.size() > kills.answers_checked;
        if (timed && !finished_early) {
            kills.timed_changing_journal += journal_changed;
            kills.timed_changing_destination += destination_changed;
            kills.timed_changing_either += journal_changed || destination_changed;
        }
        // Where in the program's work the kill landed, for reading a failure or tuning the rounds.
        std::cout << "round " << round << (timed ? " (timed): " : " (by the destination): ") << "lock after "
                  << in_ms(working_since - spawned) << "; from it, "
                  << (first_write ? "first write after " + in_ms(*first_write - working_since) : "no write")
                  << (timed ? ", killed after " : ", died after ") << in_ms(timed ? delay : previous_work)
                  << (journal_changed ? "; journal changed" : "; journal unchanged")
                  << (destination_changed ? ", destination changed" : ", destination unchanged") << std::endl;
        progress_before = progress;
        std::size_t unrecorded = 0;
        for (std::size_t i = kills.answers_checked; i < answers.size(); ++i) {
            const std::string id = text_of(answers[i]["id"]);
            if (recorded.contains(id)) continue;
            ++unrecorded;
            EXPECT_EQ(i + 1, answers.size()) << id << " was left unrecorded by a later import";
        }
        ASSERT_LE(unrecorded, 1U);
        kills.between_import_and_record += unrecorded;
        kills.answers_checked = answers.size();

        const std::size_t verified_now = profile().verified_items();
        if (verified_now > verified_before) ++kills.rounds_with_progress;
        verified_before = verified_now;
        ASSERT_EQ(source_snapshot(*peer), before) << "the source changed";
    }
    std::cout << "kills: " << kills.timed << " timed (" << kills.timed_changing_journal
              << " changing the journal, " << kills.timed_changing_destination
              << " changing the destination, " << kills.timed_changing_either << " either), "
              << kills.by_destination << " by the destination, " << kills.between_import_and_record
              << " between an import and its record; progress in " << kills.rounds_with_progress << " rounds"
              << std::endl;

    // The last start: nobody touches the program; the run must end by itself.
    const pid_t last = spawn({settings.program}, log);
    ASSERT_GT(last, 0);
    std::string state;
    for (int i = 0; i < 1200 && state != "completed/finished"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_FALSE(ended(last)) << read_file(log);
        state = profile().run_state();
    }
    ::kill(last, SIGTERM);
    reap(last);
    ASSERT_EQ(state, "completed/finished")
        << profile().journal_rows("SELECT state,detail FROM runs") << "\n"
        << profile().journal_rows("SELECT key,state,error FROM items WHERE state!='verified'");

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
    std::map<std::string, std::string> mailbox_name;
    std::map<std::string, std::string> mailbox_parent;
    for (const auto& m : *(*dumped)["mailboxes"].as_array()) {
        mailbox_name[text_of(m["id"])] = text_of(m["name"]);
        mailbox_parent[text_of(m["id"])] = text_of(m["parentId"]);
    }
    const auto path_of = [&](std::string id) {
        std::string path = mailbox_name[id];
        for (int depth = 0; !mailbox_parent[id].empty() && depth < 10; ++depth) {
            id = mailbox_parent[id];
            path = mailbox_name[id] + "/" + path;
        }
        return path;
    };
    std::multimap<std::string, const Value*> by_digest;
    for (const auto& m : *(*dumped)["messages"].as_array())
        by_digest.emplace(text_of(m["sha256"]), &m);
    const std::map<std::string, std::string> expected_path = {{"INBOX", "Inbox"},
                                                              {"Projects", "Projects"},
                                                              {"Projects.2024", "Projects/2024"},
                                                              {"Archive", "Archive"}};
    const std::map<std::string, std::string> keyword_of = {
        {"\\Seen", "$seen"}, {"\\Flagged", "$flagged"}, {"\\Answered", "$answered"}, {"\\Draft", "$draft"}};
    std::vector<std::string> wrong;
    std::size_t source_messages = 0;
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("message ")) continue;
        ++source_messages;
        std::istringstream words(line);
        std::string word, folder, uid, flags_text, digest;
        words >> word >> folder >> uid;
        std::getline(words, flags_text, '(');
        std::getline(words, flags_text, ')');
        std::set<std::string> keywords;
        std::istringstream flag_words(flags_text);
        for (std::string flag; flag_words >> flag;)
            if (keyword_of.contains(flag)) keywords.insert(keyword_of.at(flag));
        digest = line.substr(line.rfind(' ') + 1);
        const auto [first, end] = by_digest.equal_range(digest);
        std::string got = std::to_string(std::distance(first, end)) + " copies";
        if (first != end) {
            const Value& copy = *first->second;
            std::string paths;
            for (const auto& id : *copy["mailboxIds"].as_array())
                paths += (paths.empty() ? "" : ",") + path_of(text_of(id));
            std::set<std::string> held;
            for (const auto& k : *copy["keywords"].as_array())
                held.insert(text_of(k));
            got += " in " + paths + (held == keywords ? " with its flags" : " with other flags");
        }
        const std::string want = "1 copies in " + expected_path.at(folder) + " with its flags";
        if (got != want) wrong.push_back(folder + " " + uid + ": " + got + " (want " + want + ")");
    }
    EXPECT_EQ(source_messages, seeded);
    EXPECT_EQ(wrong, std::vector<std::string>{});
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
