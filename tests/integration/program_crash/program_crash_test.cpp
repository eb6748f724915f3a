// Crash recovery of the real program: a migration from Dovecot (IMAP) into the scripted JMAP server
// (a process of its own, so its store outlives every kill) is interrupted by SIGKILL again and again,
// and the program is started again each time with no one touching it. The run must go on by itself
// and end with every source message at the destination exactly once per folder, verified, in the
// folder that matches its source folder and with its flags; the source mailbox must read the same
// after every run as before the first (messages, flags including \Recent, folders, UIDVALIDITY).
//
// The source holds twins (messages with the same bytes, in one folder and in two) and distinct
// messages of one size. The server keeps one message per content (it answers "alreadyExists" to an
// import of bytes it holds; twins then share that message, which the journal records for each of
// them) or, with --each-import-its-own, stores every import as a message of its own (each twin gets
// its own copy, with its own flags, and the program's probe must never take another's copy).
//
// After the first run, twins of copied messages and new messages arrive in the source, a later
// session starts a second run of the same two accounts, and that run is killed in the same way: the
// first run's copies count as other messages' copies there too.
//
// The account set-up is what a user's earlier session leaves behind: the window (driven through
// WebDriver, calling the program's commands as its own page does) signs in to both accounts and
// starts the migration, then the window is closed. Every later start is a plain start of the program.
//
// Rounds alternate between a kill by the destination itself right after its n-th committed write and
// a kill after a random delay, as kill_rounds() of the program harness plays them; its seed is printed,
// and QUORVANE_CRASH_SEED replays the sequence. Where the destination keeps one message per content,
// one of its kills comes right after an "alreadyExists" answer: the program must survive hearing of a
// message it has not recorded yet as much as a message it has just made.
// run-program-crash.sh sets up the display, the keyring, Dovecot and the profile folder around
// this test.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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
#include "quorvane/testing/listed_contents.hpp"
#include "quorvane/testing/peer_env.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::read_file;
using quorvane::json::Value;
using quorvane::program_test::output_of;
using quorvane::program_test::text_of;
using quorvane::testing::joined;

// Twenty kills, half by the destination and half timed; the range of the writes before the
// destination kills; the fewest timed kills that must find the program at work (after them the
// journal or the destination holds more than before), else the timed rounds proved nothing. About
// six in ten do: a kill in the first second after the lock, while the program opens its accounts
// and connects, leaves both as they were. Two keeps a run from failing by bad luck.
constexpr int kill_rounds = 20;
constexpr int most_writes = 4;
constexpr int fewest_timed_kills_changing_something = 2;
// The second run writes only what arrived since the first: the destination kills after each write,
// and the run ends within a few rounds.
constexpr int later_kill_rounds = 12;
constexpr int later_most_writes = 1;
// The round of the first run whose kill by the destination comes right after its next "alreadyExists"
// answer: the second kill by the destination, early enough that twins are still to be copied.
constexpr int already_exists_round = 2;

quorvane::program_test::ProgramTestSettings settings;

// The journal and lock of the program's profile.
const quorvane::program_test::Profile& profile() {
    static const quorvane::program_test::Profile profile(settings.profile);
    return profile;
}

// ---- the source ---------------------------------------------------------------------------------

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

// The numbered messages' texts: 120 in the folders below, and the ones that arrive later. The
// content is fixed; the kill points are random.
constexpr int seeded_messages = 120;
std::vector<std::string> message_texts() {
    std::mt19937 fill(20240101);
    std::vector<std::string> texts;
    for (int n = 0; n < seeded_messages + 5; ++n)
        texts.push_back(message_text(n, fill));
    return texts;
}

const std::vector<std::string> flag_sets = {"S", "", "FS", "RS", "S", "F"};

fs::path folder_dir(const fs::path& maildir, const std::string& folder) {
    return folder == "INBOX" ? maildir : maildir / ("." + folder);
}

// When message `n` was received; Dovecot takes a Maildir file's modification time for it.
std::chrono::sys_seconds received_time(int n) {
    return std::chrono::sys_seconds(std::chrono::seconds(1'704'067'200 + std::int64_t{n} * 60));
}

// Delivers one message file as a mail server does, through tmp/ into cur/ with its Maildir flag letters
// (sorted), or into new/ (still \Recent), received at `received`.
void deliver(const fs::path& dir, const std::string& name, std::string flags, bool recent,
             const std::string& text, std::chrono::sys_seconds received) {
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(dir / sub);
    std::ranges::sort(flags);
    const fs::path written = dir / "tmp" / name;
    std::ofstream(written, std::ios::binary) << text;
    fs::last_write_time(written, std::chrono::file_clock::from_sys(received));
    fs::rename(written, recent ? dir / "new" / name : dir / "cur" / (name + ":2," + flags));
}

// A message besides the numbered ones in their folders: the bytes of message `of`, or of its variant
// `variant` (a header line in front: the variants of one message are distinct messages of one size),
// in `folder`.
struct Extra {
    int of = 0;
    char variant = 0;
    std::string folder;
};

// Twins of messages in their own folder and in another (none of the originals is still \Recent),
// and distinct messages of one size, one of them with a twin.
const std::vector<Extra> seeded_extras = {
    {2, 0, "INBOX"},  {17, 0, "INBOX"},  {105, 0, "Archive"}, {5, 0, "Projects"},   {63, 0, "Archive"},
    {90, 0, "INBOX"}, {8, 'b', "INBOX"}, {8, 'c', "INBOX"},   {8, 'd', "Projects"}, {8, 'c', "INBOX"},
};

// What arrives after the first run: twins of copied messages in their folder (under later UIDs, which
// sort before or after the original's in the journal's keys), one a third copy; a twin in another
// folder; a new message of a copied group's size; new messages.
const std::vector<Extra> late_extras = {
    {30, 0, "INBOX"},  {5, 0, "INBOX"},   {2, 0, "INBOX"},     {70, 0, "Projects"},  {110, 0, "INBOX"},
    {8, 'e', "INBOX"}, {120, 0, "INBOX"}, {121, 0, "Archive"}, {122, 0, "Projects"}, {124, 0, "INBOX"},
};

// The Maildir flag letters and received time of an extra message: those of the message it copies
// where the destination keeps one message per content (the one message carries one set of flags and
// one received time), and others of its own where every import is its own message.
std::string flags_of(const Extra& extra, bool one_per_content) {
    std::string flags = flag_sets[static_cast<std::size_t>(extra.of) % flag_sets.size()];
    if (one_per_content || extra.of >= seeded_messages) return flags;
    if (const auto at = flags.find('F'); at != std::string::npos) return flags.erase(at, 1);
    return flags + "F";
}

std::chrono::sys_seconds received_time(const Extra& extra, int k, bool one_per_content) {
    if (one_per_content || extra.of >= seeded_messages) return received_time(extra.of);
    return received_time(extra.of) + std::chrono::seconds(7 + k);
}

void deliver_extras(const std::map<std::string, std::string>& peer, const std::vector<Extra>& extras,
                    std::string_view batch, bool one_per_content) {
    const fs::path maildir = fs::path(peer.at("home")) / peer.at("user") / "Maildir";
    static const std::vector<std::string> texts = message_texts();
    int k = 0;
    for (const auto& extra : extras) {
        const std::string& text = texts.at(static_cast<std::size_t>(extra.of));
        const std::string name = "17001" + std::to_string(10000 + k) + ".M" + std::to_string(k) + "P" +
                                 std::string(batch) + ".crash";
        ++k;
        deliver(folder_dir(maildir, extra.folder), name, flags_of(extra, one_per_content), false,
                extra.variant == 0 ? text : "X-Variant: " + std::string(1, extra.variant) + "\r\n" + text,
                received_time(extra, k, one_per_content));
    }
    const std::string owner = peer.at("maildir_owner");
    EXPECT_TRUE(output_of({"chown", "-R", owner, maildir.string()})) << "chown " << owner;
}

// Adds to the user's Maildir (which holds a few messages in INBOX and Archive already): an inbox with unseen,
// seen, flagged and answered messages and some still recent, a nested folder pair and an archive, and the
// extra messages (twins and messages of one size).
void seed_source(const std::map<std::string, std::string>& peer, bool one_per_content) {
    const fs::path maildir = fs::path(peer.at("home")) / peer.at("user") / "Maildir";
    const auto texts = message_texts();
    const std::vector<std::pair<std::string, int>> folders = {
        {"INBOX", 60}, {"Projects", 24}, {"Projects.2024", 16}, {"Archive", 20}};
    int n = 0;
    for (const auto& [folder, count] : folders) {
        for (int i = 0; i < count; ++i, ++n) {
            const bool recent = folder == "INBOX" && i % 5 == 4;
            const std::string name =
                "17000" + std::to_string(10000 + n) + ".M" + std::to_string(n) + "P1.crash";
            deliver(folder_dir(maildir, folder), name,
                    flag_sets[static_cast<std::size_t>(n) % flag_sets.size()], recent,
                    texts.at(static_cast<std::size_t>(n)), received_time(n));
        }
    }
    std::ofstream(maildir / "subscriptions") << "Projects\nProjects.2024\nArchive\n";
    deliver_extras(peer, seeded_extras, "2", one_per_content);
}

// The source mailbox as an EXAMINE-only reader sees it (source_snapshot.py).
std::string source_snapshot(const std::map<std::string, std::string>& peer) {
    auto out = output_of({"python3", settings.snapshot_script, "localhost", peer.at("imaps_port"),
                          peer.at("user"), peer.at("password"), peer.at("ca")});
    EXPECT_TRUE(out) << "the source snapshot failed (its errors are in the test's output)";
    return out.value_or("");
}

// ---- what the destination holds ------------------------------------------------------------------

// One message of a source snapshot: where it is, its flags as the destination's keywords, its digest.
struct SourceCopy {
    std::string name;  // "<folder> <uid>", for failure texts
    std::string folder;
    std::set<std::string> keywords;
    std::string digest;
};

std::vector<SourceCopy> messages_in(const std::string& snapshot) {
    const std::map<std::string, std::string> keyword_of = {
        {"\\Seen", "$seen"}, {"\\Flagged", "$flagged"}, {"\\Answered", "$answered"}, {"\\Draft", "$draft"}};
    std::vector<SourceCopy> out;
    std::istringstream lines(snapshot);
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
        out.push_back({.name = folder + " " + uid,
                       .folder = folder,
                       .keywords = std::move(keywords),
                       .digest = line.substr(line.rfind(' ') + 1)});
    }
    return out;
}

// How the destination's mailboxes differ from the source's folders, one line per mailbox that does:
// each source message must be in the mailbox matching its folder with its flags, as often as the
// folder holds its bytes, or once where the destination keeps one message per content.
std::vector<std::string> mailboxes_unlike_source(const Value& dumped, const std::vector<SourceCopy>& source,
                                                 bool one_per_content) {
    const std::map<std::string, std::string> expected_path = {{"INBOX", "Inbox"},
                                                              {"Projects", "Projects"},
                                                              {"Projects.2024", "Projects/2024"},
                                                              {"Archive", "Archive"}};
    // A content is named by the first source message holding it, so that a failure names messages.
    std::map<std::string, std::string> content_name;
    for (const auto& m : source)
        content_name.emplace(m.digest, m.name);
    const auto named = [&](const std::string& digest, const std::set<std::string>& keywords) {
        const auto found = content_name.find(digest);
        return (found == content_name.end() ? "unknown bytes " + digest : "(" + found->second + ")") + "[" +
               joined(keywords, ",") + "]";
    };
    std::map<std::string, std::multiset<std::string>> want;
    for (const auto& m : source) {
        auto& in = want[expected_path.at(m.folder)];
        const std::string copy = named(m.digest, m.keywords);
        if (!one_per_content || !in.contains(copy)) in.insert(copy);
    }
    return quorvane::testing::unlike_folders(want, quorvane::program_test::held_by_mailbox(dumped, named));
}

// The name ("<folder> <uid>") of the source message that an item's source reference names: an IMAP
// message's id is the JSON array [folder, UIDVALIDITY, UID]. Nothing when it cannot be read.
std::optional<std::string> message_name(const std::string& source_json) {
    const auto source_ref = quorvane::json::from_text<Value>(source_json);
    const auto reference =
        quorvane::json::from_text<Value>(source_ref ? text_of((*source_ref)["remote_id"]) : std::string());
    constexpr std::size_t folder_at = 0;
    constexpr std::size_t uid_at = 2;
    if (!reference || !(*reference)[uid_at].as_u64()) return std::nullopt;
    return text_of((*reference)[folder_at]) + " " + std::to_string(*(*reference)[uid_at].as_u64());
}

// The mail items of the newest run whose recorded copy does not hold their message's bytes with its
// flags, one line each.
std::vector<std::string> items_unlike_their_copies(const quorvane::program_test::Profile& profile,
                                                   const Value& dumped,
                                                   const std::vector<SourceCopy>& source) {
    std::map<std::string, const SourceCopy*> by_name;
    for (const auto& m : source)
        by_name[m.name] = &m;
    std::map<std::string, const Value*> by_id;
    for (const auto& m : *dumped["messages"].as_array())
        by_id[text_of(m["id"])] = &m;
    std::vector<std::string> wrong;
    std::istringstream rows(profile.journal_rows(
        "SELECT source,coalesce(target,'') FROM items WHERE kind='mail' AND run=(SELECT max(id) FROM runs)"));
    for (std::string row; std::getline(rows, row);) {
        const auto bar = row.find('|');
        const auto target_ref = quorvane::json::from_text<Value>(row.substr(bar + 1));
        const auto named = message_name(row.substr(0, bar));
        if (!named) {
            wrong.push_back("unreadable item " + row);
            continue;
        }
        const std::string& name = *named;
        const auto message = by_name.find(name);
        const auto copy = target_ref ? by_id.find(text_of((*target_ref)["remote_id"])) : by_id.end();
        if (message == by_name.end() || copy == by_id.end()) {
            wrong.push_back(name + ": " +
                            (message == by_name.end() ? "not in the source" : "no recorded copy"));
            continue;
        }
        std::set<std::string> keywords;
        for (const auto& k : *(*copy->second)["keywords"].as_array())
            keywords.insert(text_of(k));
        const std::string id = text_of((*copy->second)["id"]);
        if (text_of((*copy->second)["sha256"]) != message->second->digest)
            wrong.push_back(name + ": its copy " + id + " holds other bytes");
        else if (keywords != message->second->keywords)
            wrong.push_back(name + ": its copy " + id + " has the flags " + joined(keywords, ","));
    }
    return wrong;
}

// How many messages of a source snapshot have the bytes of another: the imports of a run that a
// destination keeping one message per content answers "alreadyExists" (every twin after the first
// of its bytes is imported, and hears of the message the first one made).
std::size_t twins_in(const std::string& snapshot) {
    const auto source = messages_in(snapshot);
    std::set<std::string> contents;
    for (const auto& m : source)
        contents.insert(m.digest);
    return source.size() - contents.size();
}

// Of the contents that the first run copied (from its snapshot `earlier`), how many have as the
// newest run's first item of their bytes, in the order the engine takes items (by key), a message
// that arrived since (in `now`). That item is imported and hears of the first run's message; the
// first run's items of those bytes then find that copy taken by another item of the run, and are
// imported too: each such content costs the run one "alreadyExists" more than its twins.
std::size_t receipts_passed_over(const quorvane::program_test::Profile& profile, const std::string& earlier,
                                 const std::string& now) {
    std::set<std::string> copied_before;
    for (const auto& m : messages_in(earlier))
        copied_before.insert(m.digest);
    std::map<std::string, std::string> digest_of;
    for (const auto& m : messages_in(now))
        digest_of[m.name] = m.digest;
    std::set<std::string> earlier_keys;
    std::istringstream keys(
        profile.journal_rows("SELECT key FROM items WHERE kind='mail' AND run=(SELECT min(id) FROM runs)"));
    for (std::string key; std::getline(keys, key);)
        earlier_keys.insert(key);
    std::set<std::string> seen;
    std::size_t passed_over = 0;
    std::istringstream rows(profile.journal_rows(
        "SELECT key,source FROM items WHERE kind='mail' AND run=(SELECT max(id) FROM runs) ORDER BY key"));
    for (std::string row; std::getline(rows, row);) {
        const auto bar = row.find('|');
        const auto name = message_name(row.substr(bar + 1));
        const auto digest = name ? digest_of.find(*name) : digest_of.end();
        EXPECT_NE(digest, digest_of.end()) << "an item of no source message: " << row;
        if (digest == digest_of.end() || !seen.insert(digest->second).second) continue;
        if (copied_before.contains(digest->second) && !earlier_keys.contains(row.substr(0, bar)))
            ++passed_over;
    }
    return passed_over;
}

// The newest run finished with every item verified, and the destination holds the source `snapshot`
// as mailboxes_unlike_source() says, each message as the copy its item records: the items record as
// many distinct messages as there are source messages, or as there are contents where the destination
// keeps one message per content (twins record the one message of their bytes). The server answered
// "alreadyExists" only where it keeps one message per content, and there, over all runs so far, at
// least `named_held` times (what the runs' twins ask for) and at most `after_kills` times more: a kill
// right after such an answer may make the program ask again for that item. A program that imports an
// item again without such a kill exceeds that. Every message an import answer named is recorded.
void expect_source_copied(const quorvane::program_test::Profile& profile,
                          quorvane::program_test::Destination& destination, const std::string& snapshot,
                          std::size_t named_held, std::size_t after_kills) {
    const auto source = messages_in(snapshot);
    const std::string newest = "run=(SELECT max(id) FROM runs)";
    EXPECT_EQ(profile.journal_rows(
                  "SELECT count(*),sum(state='verified'),sum(state='failed') FROM items WHERE " + newest),
              std::to_string(source.size()) + "|" + std::to_string(source.size()) + "|0");
    EXPECT_EQ(profile.journal_rows("SELECT run||' '||key||': '||coalesce(error,state) FROM items WHERE "
                                   "state!='verified'"),
              "");
    const std::size_t copies = source.size() - (settings.one_per_content ? twins_in(snapshot) : 0);
    EXPECT_EQ(profile.journal_rows(
                  "SELECT count(*),count(DISTINCT target) FROM items WHERE kind='mail' AND " + newest),
              std::to_string(source.size()) + "|" + std::to_string(copies));

    const auto dumped = destination.dump();
    ASSERT_TRUE(dumped);
    EXPECT_EQ(mailboxes_unlike_source(*dumped, source, settings.one_per_content), std::vector<std::string>{});
    EXPECT_EQ((*dumped)["messages"].as_array()->size(), copies);
    EXPECT_EQ(items_unlike_their_copies(profile, *dumped, source), std::vector<std::string>{});
    const auto recorded = profile.recorded_targets();

    const auto& answers = *(*dumped)["imports"].as_array();
    const auto again =
        static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), [](const Value& a) {
            return a["alreadyPresent"].as_bool().value_or(false);
        }));
    if (settings.one_per_content) {
        std::cout << again << " \"alreadyExists\" answers of " << answers.size()
                  << " import answers; the twins ask for " << named_held << ", kills right after one allow "
                  << after_kills << " more" << std::endl;
        EXPECT_GE(again, named_held) << "fewer \"alreadyExists\" answers listed than the twins asked for";
        EXPECT_LE(again, named_held + after_kills)
            << "items imported again without a kill right after their answer";
    } else {
        EXPECT_EQ(again, 0U);
    }
    for (const auto& answer : answers)
        EXPECT_TRUE(recorded.contains(text_of(answer["id"]))) << text_of(answer["id"]) << " is unrecorded";
}

// The kills the destination made right after an answer naming a message it held already.
std::size_t kills_after_an_already_exists(const Value& dumped) {
    const auto& kills = *dumped["kills"].as_array();
    return static_cast<std::size_t>(std::count_if(kills.begin(), kills.end(), [](const Value& kill) {
        return kill["alreadyExists"].as_bool().value_or(false);
    }));
}

// ---- the test -----------------------------------------------------------------------------------

TEST(ProgramCrash, KilledAgainAndAgainTheRunGoesOnByItselfAndCopiesEveryMessageOnceWithTheSourceUnchanged) {
    auto peer = quorvane::testing::read_peer_env("QUORVANE_PEER_DOVECOT");
    auto smtp = quorvane::testing::read_peer_env("QUORVANE_PEER_SMTP");
    ASSERT_TRUE(peer && smtp) << "run through run-program-crash.sh";
    seed_source(*peer, settings.one_per_content);
    const std::string before = source_snapshot(*peer);
    ASSERT_FALSE(before.empty());
    // Messages that nobody has seen yet carry \Recent; a session that opened a folder for writing
    // would take it away.
    ASSERT_NE(before.find("\\Recent"), std::string::npos) << before;

    quorvane::program_test::Destination destination;
    const std::string destination_password = "dest-secret-" + std::to_string(::getpid());
    ASSERT_TRUE(destination.start(settings.fake_server, settings.work / "destination-ca.pem", "dest",
                                  destination_password, settings.work / "destination.log",
                                  settings.one_per_content))
        << read_file(settings.work / "destination.log");
    ASSERT_TRUE(quorvane::program_test::trust_test_servers(
        settings.work, {peer->at("ca"), smtp->at("ca"), (settings.work / "destination-ca.pem").string()}));

    // The IMAP account, with the outgoing server it is checked against.
    const auto add_imap = quorvane::program_test::add_imap_source(*peer, *smtp);
    const auto mail = [](const Value& collection) { return text_of(collection["kind"]) == "mail"; };
    quorvane::program_test::SessionAccounts accounts;
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::first_session(
        settings.program, settings.work, profile(), destination.session_url(), destination_password, add_imap,
        mail, 4, &accounts));
    EXPECT_EQ(source_snapshot(*peer), before) << "after the first session";

    quorvane::program_test::Kills kills;
    const fs::path log = settings.work / "program.log";
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::kill_rounds(
        {.program = settings.program,
         .log = log,
         .rounds = kill_rounds,
         .most_writes = most_writes,
         .already_exists_round = settings.one_per_content ? already_exists_round : -1,
         .after_round = [&] { ASSERT_EQ(source_snapshot(*peer), before) << "the source changed"; }},
        destination, profile(), kills));
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::last_start(settings.program, log, profile()));

    // Every kind of kill happened, so the checks below say something about resuming there.
    EXPECT_EQ(kills.timed, kill_rounds / 2);
    EXPECT_EQ(kills.by_destination, kill_rounds / 2);
    EXPECT_GT(kills.rounds_with_progress, 0);
    EXPECT_GE(kills.timed_changing_either, fewest_timed_kills_changing_something);
    EXPECT_GT(kills.between_import_and_record, 0U);
    {
        const auto dumped = destination.dump();
        ASSERT_TRUE(dumped);
        if (settings.one_per_content) {
            EXPECT_GT(kills_after_an_already_exists(*dumped), 0U)
                << "no kill came right after an \"alreadyExists\" answer";
        } else {
            EXPECT_EQ(kills_after_an_already_exists(*dumped), 0U);
        }
    }
    std::size_t named_held = twins_in(before);
    auto after_kills = static_cast<std::size_t>(kills.after_naming_a_held_message);
    {
        SCOPED_TRACE("first run");
        ASSERT_NO_FATAL_FAILURE(
            expect_source_copied(profile(), destination, before, named_held, after_kills));
    }
    // The source reads exactly as before.
    EXPECT_EQ(source_snapshot(*peer), before);

    // Twins of copied messages and new messages arrive; a later session starts a second run of the
    // same two accounts, which is killed as the first was.
    deliver_extras(*peer, late_extras, "3", settings.one_per_content);
    const std::string later = source_snapshot(*peer);
    ASSERT_EQ(messages_in(later).size(), messages_in(before).size() + late_extras.size()) << later;
    ASSERT_NO_FATAL_FAILURE(
        quorvane::program_test::another_run(settings.program, settings.work, profile(), accounts, mail, 4));
    EXPECT_EQ(source_snapshot(*peer), later) << "after the later session";
    quorvane::program_test::Kills later_kills;
    {
        const auto dumped = destination.dump();
        ASSERT_TRUE(dumped);
        later_kills.answers_checked = (*dumped)["imports"].as_array()->size();
        later_kills.records_checked = profile().items_per_target();
    }
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::kill_rounds(
        {.program = settings.program,
         .log = log,
         .rounds = later_kill_rounds,
         .most_writes = later_most_writes,
         .after_round = [&] { ASSERT_EQ(source_snapshot(*peer), later) << "the source changed"; }},
        destination, profile(), later_kills));
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::last_start(settings.program, log, profile()));
    EXPECT_GT(later_kills.timed, 0);
    EXPECT_GT(later_kills.by_destination, 0);
    EXPECT_GT(later_kills.between_import_and_record, 0U);
    EXPECT_EQ(profile().journal_rows("SELECT count(*) FROM runs"), "2");
    named_held += twins_in(later) + receipts_passed_over(profile(), before, later);
    after_kills += static_cast<std::size_t>(later_kills.after_naming_a_held_message);
    {
        SCOPED_TRACE("second run");
        ASSERT_NO_FATAL_FAILURE(expect_source_copied(profile(), destination, later, named_held, after_kills));
    }
    EXPECT_EQ(source_snapshot(*peer), later);
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int failed = quorvane::program_test::run_program_tests(argc, argv, settings, "program_crash_test");
    curl_global_cleanup();
    return failed;
}
