// A source that gives its messages new ids between two runs of the real program. A first run copies
// a Dovecot (IMAP) mailbox into the scripted JMAP server (a process of its own). Then Dovecot rebuilds
// the inbox's index, as after a restore from a backup: a new UIDVALIDITY and new UIDs, every message
// kept with its bytes and flags. A new message arrives, and two twins of copied messages (the same
// bytes). A second run of the same two accounts, started in a later session, must find the copies of
// the renumbered messages by their content ("already present") and import only what arrived, so that
// every source message ends with exactly one destination message in the mailbox of its folder.
//
// The twins stay apart from their originals. One is listed after its original; the other, with other
// flags and a later received time, is listed first (its UID sorts before its original's as text, as
// the run's keys do), so that it meets its original's copy before the original does. Where the server
// stores every import as a message of its own (--each-import-its-own), each twin gets a copy of its
// own with its own flags and received time, and each original keeps the copy of the first run. Where
// it keeps one message per content (it answers "alreadyExists" to bytes it holds), a twin shares the
// one message and so carries the original's flags and received time: the twin listed after has the
// same flags and time, and the twin listed first, whose flags differ, fails on them while its
// original keeps its copy. The archive is not renumbered: its messages take the first run's copies by
// their unchanged ids.
//
// run-program-crash.sh sets up the display, the keyring, Dovecot, Postfix and the profile folder
// around this test.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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
#include "quorvane/testing/listed_contents.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "quorvane/text/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::read_file;
using quorvane::json::Value;
using quorvane::program_test::output_of;
using quorvane::program_test::text_of;
using quorvane::testing::joined;

quorvane::program_test::ProgramTestSettings settings;

const quorvane::program_test::Profile& profile() {
    static const quorvane::program_test::Profile profile(settings.profile);
    return profile;
}

// ---- the source ---------------------------------------------------------------------------------

// One message as an EXAMINE-only reader sees it (source_snapshot.py).
struct SourceMessage {
    std::string folder;
    std::uint64_t uid = 0;
    // Without \Recent, which a renumbering gives every message again.
    std::set<std::string> flags;
    std::string digest;

    [[nodiscard]] std::string name() const { return folder + " " + std::to_string(uid); }
    // What the message is, whatever its id: the same before and after a renumbering.
    [[nodiscard]] std::string content() const { return folder + " (" + joined(flags) + ") " + digest; }
    // Its flags as the destination's keywords.
    [[nodiscard]] std::set<std::string> keywords() const {
        static const std::map<std::string, std::string> keyword_of = {{"\\Seen", "$seen"},
                                                                      {"\\Flagged", "$flagged"},
                                                                      {"\\Answered", "$answered"},
                                                                      {"\\Draft", "$draft"}};
        std::set<std::string> out;
        for (const auto& flag : flags)
            if (keyword_of.contains(flag)) out.insert(keyword_of.at(flag));
        return out;
    }
};

struct Snapshot {
    std::map<std::string, std::uint64_t> uidvalidity;  // by folder
    std::vector<SourceMessage> messages;

    [[nodiscard]] std::multiset<std::string> contents() const {
        std::multiset<std::string> out;
        for (const auto& m : messages)
            out.insert(m.content());
        return out;
    }
    // The message with the content `content` and the highest UID.
    [[nodiscard]] const SourceMessage* newest(const std::string& content) const {
        const SourceMessage* found = nullptr;
        for (const auto& m : messages)
            if (m.content() == content && (found == nullptr || m.uid > found->uid)) found = &m;
        return found;
    }
    // The name that failure texts give the bytes `digest`: the first message holding them.
    [[nodiscard]] std::string name_of(const std::string& digest) const {
        for (const auto& m : messages)
            if (m.digest == digest) return "(" + m.name() + ")";
        return "unknown bytes " + digest;
    }
};

// The source mailbox as source_snapshot.py reads it, without changing anything.
Snapshot source_snapshot(const std::map<std::string, std::string>& peer) {
    const auto text = output_of({"python3", settings.snapshot_script, "localhost", peer.at("imaps_port"),
                                 peer.at("user"), peer.at("password"), peer.at("ca")});
    EXPECT_TRUE(text) << "the source snapshot failed (its errors are in the test's output)";
    Snapshot out;
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, folder;
        words >> word >> folder;
        if (word == "folder") {
            const auto at = line.find(" uidvalidity ");
            if (at != std::string::npos) out.uidvalidity[folder] = std::stoull(line.substr(at + 13));
            continue;
        }
        SourceMessage message{.folder = folder};
        words >> message.uid;
        const auto open = line.find('(');
        std::istringstream flag_words(line.substr(open + 1, line.find(')') - open - 1));
        for (std::string flag; flag_words >> flag;)
            if (flag != "\\Recent") message.flags.insert(flag);
        message.digest = line.substr(line.rfind(' ') + 1);
        out.messages.push_back(std::move(message));
    }
    return out;
}

fs::path maildir_of(const std::map<std::string, std::string>& peer) {
    return fs::path(peer.at("home")) / peer.at("user") / "Maildir";
}

// Writes a message file into the inbox as a mail server delivers it: through tmp/ into cur/ with its
// Maildir flag letters, received (its modification time, which Dovecot reads) at `received`.
void deliver(const std::map<std::string, std::string>& peer, const std::string& name,
             const std::string& letters, const std::string& text, fs::file_time_type received) {
    const fs::path inbox = maildir_of(peer);
    const fs::path written = inbox / "tmp" / name;
    std::ofstream(written, std::ios::binary) << text;
    fs::last_write_time(written, received);
    fs::rename(written, inbox / "cur" / (name + ":2," + letters));
    const std::string owner = peer.at("maildir_owner");
    EXPECT_TRUE(output_of({"chown", "-R", owner, inbox.string()})) << "chown " << owner;
}

// Dovecot rebuilds the inbox's index as after a restore from a backup: without its list of UIDs and
// its index files it numbers the folder's message files anew, in the order of their names, under a
// new UIDVALIDITY. The files, and with them every message's bytes and flags, stay as they are.
void renumber_inbox(const std::map<std::string, std::string>& peer) {
    for (const auto& entry : fs::directory_iterator(maildir_of(peer))) {
        const std::string name = entry.path().filename().string();
        if (name == "dovecot-uidlist" || name.starts_with("dovecot.index")) fs::remove(entry.path());
    }
    const char* state = std::getenv("QUORVANE_PEER_DOVECOT");
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(output_of({"doveadm", "-c", (fs::path(state) / "dovecot.conf").string(), "force-resync", "-u",
                           peer.at("user"), "INBOX"}))
        << "doveadm force-resync failed (its errors are in the test's output)";
}

std::string digest_of(std::string_view bytes) {
    return quorvane::text::to_hex_lower(quorvane::text::sha256(bytes));
}

// ---- what the run and the destination hold ------------------------------------------------------

// How the destination's mailboxes differ from the source's folders, one line per mailbox that does:
// each source message must be in the mailbox of its folder with its flags, as often as the folder
// holds its bytes, or once where the destination keeps one message per content. Contents are named
// by the first source message holding them.
std::vector<std::string> mailboxes_unlike(const Value& dumped, const Snapshot& source,
                                          const std::set<std::string>& failed) {
    const std::map<std::string, std::string> path_of = {{"INBOX", "Inbox"}, {"Archive", "Archive"}};
    const auto named = [&](const std::string& digest, const std::set<std::string>& keywords) {
        return source.name_of(digest) + "[" + joined(keywords, ",") + "]";
    };
    std::map<std::string, std::multiset<std::string>> want;
    for (const auto& m : source.messages) {
        if (failed.contains(m.name())) continue;
        const auto path = path_of.find(m.folder);
        auto& in = want[path != path_of.end() ? path->second : "no mailbox for " + m.folder];
        const std::string copy = named(m.digest, m.keywords());
        if (!settings.one_per_content || !in.contains(copy)) in.insert(copy);
    }
    return quorvane::testing::unlike_folders(want, quorvane::program_test::held_by_mailbox(dumped, named));
}

// The name of the message that an item's source reference names (an IMAP message's id is the JSON
// array [folder, UIDVALIDITY, UID]), with its UIDVALIDITY; none when it does not read.
struct ListedAs {
    std::string name;
    std::string folder;
    std::uint64_t uidvalidity = 0;
};
std::optional<ListedAs> listed_as(const std::string& source_json) {
    const auto source_ref = quorvane::json::from_text<Value>(source_json);
    const auto id = quorvane::json::from_text<Value>(source_ref ? text_of((*source_ref)["remote_id"]) : "");
    constexpr std::size_t folder_at = 0;
    constexpr std::size_t uidvalidity_at = 1;
    constexpr std::size_t uid_at = 2;
    if (!id || !(*id)[uidvalidity_at].as_u64() || !(*id)[uid_at].as_u64()) return std::nullopt;
    const std::string folder = text_of((*id)[folder_at]);
    return ListedAs{.name = folder + " " + std::to_string(*(*id)[uid_at].as_u64()),
                    .folder = folder,
                    .uidvalidity = *(*id)[uidvalidity_at].as_u64()};
}

// The newest run verified every message of `source` (under the folder's current UIDVALIDITY) but
// those that `failed` names, which failed with its text; each is recorded as a destination message
// holding its bytes, with its flags unless it failed, in its folder's mailbox, and the destination
// holds nothing more. The run found the messages that `present` names at the destination already and
// imported the others.
void expect_run_copied(const Value& dumped, const Snapshot& source, const std::set<std::string>& present,
                       const std::map<std::string, std::string>& failed = {}) {
    const std::string newest = "run=(SELECT max(id) FROM runs)";
    const std::string count = std::to_string(source.messages.size());
    EXPECT_EQ(profile().journal_rows("SELECT count(*),sum(state='verified'),sum(state='failed') FROM items "
                                     "WHERE kind='mail' AND " +
                                     newest),
              count + "|" + std::to_string(source.messages.size() - failed.size()) + "|" +
                  std::to_string(failed.size()))
        << profile().journal_rows("SELECT key,state,error FROM items WHERE state!='verified'");
    std::map<std::string, std::string> failed_now;
    std::set<std::string> failed_names;
    for (const auto& [name, _] : failed)
        failed_names.insert(name);
    {
        std::istringstream rows(profile().journal_rows(
            "SELECT source,error FROM items WHERE kind='mail' AND state='failed' AND " + newest));
        for (std::string row; std::getline(rows, row);) {
            const auto bar = row.rfind('|');
            const auto listed = listed_as(row.substr(0, bar));
            failed_now[listed ? listed->name : row.substr(0, bar)] = row.substr(bar + 1);
        }
    }
    EXPECT_EQ(failed_now, failed);

    std::map<std::string, const SourceMessage*> by_name;
    std::set<std::string> contents;
    for (const auto& m : source.messages) {
        by_name[m.name()] = &m;
        contents.insert(m.digest);
    }
    std::map<std::string, const Value*> by_id;
    for (const auto& m : *dumped["messages"].as_array())
        by_id[text_of(m["id"])] = &m;
    std::vector<std::string> wrong;
    std::set<std::string> found_present;
    std::istringstream rows(profile().journal_rows(
        "SELECT source,coalesce(target,''),present FROM items WHERE kind='mail' AND " + newest));
    for (std::string row; std::getline(rows, row);) {
        const auto bar = row.find('|');
        const auto last_bar = row.rfind('|');
        const auto target_ref = quorvane::json::from_text<Value>(row.substr(bar + 1, last_bar - bar - 1));
        const auto id = listed_as(row.substr(0, bar));
        if (!id) {
            wrong.push_back("unreadable item " + row);
            continue;
        }
        const std::string& name = id->name;
        const auto listed = source.uidvalidity.find(id->folder);
        if (listed == source.uidvalidity.end() || id->uidvalidity != listed->second) {
            wrong.push_back(name + ": listed under UIDVALIDITY " + std::to_string(id->uidvalidity) +
                            ", not the folder's");
            continue;
        }
        if (row.substr(last_bar + 1) == "1") found_present.insert(name);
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
        const std::string copy_id = text_of((*copy->second)["id"]);
        if (text_of((*copy->second)["sha256"]) != message->second->digest)
            wrong.push_back(name + ": its copy " + copy_id + " holds other bytes");
        else if (keywords != message->second->keywords() && !failed.contains(name))
            wrong.push_back(name + ": its copy " + copy_id + " has the flags " + joined(keywords, ","));
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(found_present, present) << "the messages the run found at the destination already";

    EXPECT_EQ(mailboxes_unlike(dumped, source, failed_names), std::vector<std::string>{});
    const std::size_t copies = settings.one_per_content ? contents.size() : source.messages.size();
    EXPECT_EQ(dumped["messages"].as_array()->size(), copies);
    EXPECT_EQ(
        profile().journal_rows("SELECT count(DISTINCT target) FROM items WHERE kind='mail' AND " + newest),
        std::to_string(copies));
}

// The messages that the import answers from the `from`-th on name as stored by that import, each by
// the source bytes it holds.
std::multiset<std::string> stored_since(const Value& dumped, std::size_t from, const Snapshot& source) {
    std::map<std::string, std::string> digest_of_id;
    for (const auto& m : *dumped["messages"].as_array())
        digest_of_id[text_of(m["id"])] = text_of(m["sha256"]);
    std::multiset<std::string> out;
    const auto& answers = *dumped["imports"].as_array();
    for (std::size_t i = from; i < answers.size(); ++i) {
        if (answers[i]["alreadyPresent"].as_bool().value_or(false)) continue;
        const auto digest = digest_of_id.find(text_of(answers[i]["id"]));
        out.insert(digest == digest_of_id.end() ? "unknown message " + text_of(answers[i]["id"])
                                                : source.name_of(digest->second));
    }
    return out;
}

// How many uploads and imports the destination received from `before` to `after`.
std::map<std::string, std::uint64_t> writes_between(const std::map<std::string, std::uint64_t>& before,
                                                    const std::map<std::string, std::uint64_t>& after) {
    std::map<std::string, std::uint64_t> out;
    for (const std::string name : {"upload", "Email/import"}) {
        const auto was = before.find(name);
        const auto is = after.find(name);
        out[name] = (is == after.end() ? 0 : is->second) - (was == before.end() ? 0 : was->second);
    }
    return out;
}

// ---- the test -----------------------------------------------------------------------------------

TEST(ProgramRenumberedSource, ASecondRunFindsTheRenumberedMessagesByContentAndImportsOnlyWhatArrived) {
    auto peer = quorvane::testing::read_peer_env("QUORVANE_PEER_DOVECOT");
    auto smtp = quorvane::testing::read_peer_env("QUORVANE_PEER_SMTP");
    ASSERT_TRUE(peer && smtp) << "run through run-program-crash.sh";
    // The peer's mailbox as it starts: a few messages in INBOX and in Archive.
    const Snapshot first = source_snapshot(*peer);
    ASSERT_TRUE(first.uidvalidity.contains("INBOX") && first.uidvalidity.contains("Archive"));
    ASSERT_FALSE(first.messages.empty());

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
    constexpr std::size_t folders = 2;
    quorvane::program_test::SessionAccounts accounts;
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::first_session(
        settings.program, settings.work, profile(), destination.session_url(), destination_password, add_imap,
        mail, folders, &accounts));
    const fs::path log = settings.work / "program.log";
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::last_start(settings.program, log, profile()));
    std::size_t first_run_imports = 0;
    {
        SCOPED_TRACE("first run");
        const auto dumped = destination.dump();
        ASSERT_TRUE(dumped);
        expect_run_copied(*dumped, first, {});
        first_run_imports = (*dumped)["imports"].as_array()->size();
    }

    // A new message and two twins arrive, and the inbox is renumbered. Dovecot numbers the files in
    // the order of their names: the name of the twin of the inbox's second file sorts first and the
    // new message's next, so every message the first run copied moves to another UID; the name of
    // the twin of the first file sorts last, after its original.
    const fs::path inbox = maildir_of(*peer);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(inbox / "cur"))
        files.push_back(entry.path());
    ASSERT_GE(files.size(), 2u);
    std::ranges::sort(files);
    const fs::path original = files[0];
    const std::string original_bytes = read_file(original);
    const std::string original_name = original.filename().string();
    std::string letters = original_name.substr(original_name.find(":2,") + 3);
    const SourceMessage* copied = nullptr;
    for (const auto& m : first.messages)
        if (m.folder == "INBOX" && m.digest == digest_of(original_bytes)) copied = &m;
    ASSERT_NE(copied, nullptr) << original;
    SourceMessage twin = *copied;
    auto twin_received = fs::last_write_time(original);
    // One message per content carries one set of flags and one received time: there the twin has its
    // original's; elsewhere it has its own.
    if (!settings.one_per_content) {
        if (const auto at = letters.find('F'); at != std::string::npos) {
            letters.erase(at, 1);
            twin.flags.erase("\\Flagged");
        } else {
            letters = letters + "F";
            std::ranges::sort(letters);
            twin.flags.insert("\\Flagged");
        }
        twin_received += std::chrono::seconds(7);
    }
    const std::string arrived_text =
        "From: Dana <dana@source.test>\r\nTo: Alice <alice@localhost>\r\nSubject: Arrived between the "
        "runs\r\nDate: Tue, 2 Jan 2024 09:00:00 +0000\r\nMessage-ID: <arrived@source.test>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nA message of its own.\r\n";
    const SourceMessage arrived{.folder = "INBOX", .flags = {}, .digest = digest_of(arrived_text)};
    // The twin listed first has other flags and arrived an hour after its original, on either server.
    const std::string early_bytes = read_file(files[1]);
    const std::string early_name = files[1].filename().string();
    std::string early_letters = early_name.substr(early_name.find(":2,") + 3);
    const SourceMessage* early_original = nullptr;
    for (const auto& m : first.messages)
        if (m.folder == "INBOX" && m.digest == digest_of(early_bytes)) early_original = &m;
    ASSERT_NE(early_original, nullptr) << files[1];
    SourceMessage early_twin = *early_original;
    if (const auto at = early_letters.find('F'); at != std::string::npos) {
        early_letters.erase(at, 1);
        early_twin.flags.erase("\\Flagged");
    } else {
        early_letters = early_letters + "F";
        std::ranges::sort(early_letters);
        early_twin.flags.insert("\\Flagged");
    }
    deliver(*peer, "0999999999.M0P3.renumber", early_letters, early_bytes,
            fs::last_write_time(files[1]) + std::chrono::hours(1));
    deliver(*peer, "1000000000.M1P3.renumber", "", arrived_text,
            std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'704'186'000))));
    deliver(*peer, "1999999999.M2P3.renumber", letters, original_bytes, twin_received);
    ASSERT_NO_FATAL_FAILURE(renumber_inbox(*peer));

    const Snapshot later = source_snapshot(*peer);
    ASSERT_TRUE(later.uidvalidity.contains("INBOX") && later.uidvalidity.contains("Archive"));
    ASSERT_NE(later.uidvalidity.at("INBOX"), first.uidvalidity.at("INBOX")) << "the inbox was not renumbered";
    EXPECT_EQ(later.uidvalidity.at("Archive"), first.uidvalidity.at("Archive"));
    // Every message stayed as it was, and the two arrived.
    std::multiset<std::string> kept = first.contents();
    kept.insert(arrived.content());
    kept.insert(twin.content());
    kept.insert(early_twin.content());
    ASSERT_EQ(later.contents(), kept);
    // No UID of the inbox names the bytes it named before.
    for (const auto& before : first.messages) {
        if (before.folder != "INBOX") continue;
        for (const auto& now : later.messages) {
            if (now.folder == "INBOX" && now.uid == before.uid) {
                EXPECT_NE(now.digest, before.digest) << "UID " << now.uid << " was kept";
            }
        }
    }
    const SourceMessage* twin_now = later.newest(twin.content());
    const SourceMessage* arrived_now = later.newest(arrived.content());
    const SourceMessage* early_twin_now = later.newest(early_twin.content());
    const SourceMessage* early_original_now = later.newest(early_original->content());
    ASSERT_TRUE(twin_now && arrived_now && early_twin_now && early_original_now);
    // Listed first: its key sorts before its original's, UIDs compared as text.
    ASSERT_LT(std::to_string(early_twin_now->uid) + "]", std::to_string(early_original_now->uid) + "]");

    const auto requests_before = destination.methods();
    ASSERT_TRUE(requests_before);
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::another_run(settings.program, settings.work, profile(),
                                                                accounts, mail, folders));
    // One message per content fails the twin whose flags differ from its original's.
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::last_start(
        settings.program, log, profile(),
        settings.one_per_content ? "completed_with_errors/finished" : "completed/finished"));
    EXPECT_EQ(profile().journal_rows("SELECT count(*) FROM runs"), "2");
    {
        SCOPED_TRACE("second run");
        const auto dumped = destination.dump();
        ASSERT_TRUE(dumped);
        // Every message the first run copied is found at the destination, the renumbered ones by their
        // content; each twin is imported as a message of its own, or where the server keeps one
        // message per content, its import is answered with the original's copy: the twin whose flags
        // differ then fails on them, and its original keeps the copy all the same.
        const bool own_copies = !settings.one_per_content;
        std::set<std::string> present;
        for (const auto& m : later.messages) {
            const bool copied = &m == arrived_now || (own_copies && (&m == twin_now || &m == early_twin_now));
            if (!copied) present.insert(m.name());
        }
        std::map<std::string, std::string> failed;
        if (!own_copies)
            failed[early_twin_now->name()] =
                "Destination message metadata differs from the source; original retained";
        expect_run_copied(*dumped, later, present, failed);
        // Only what arrived was sent: the new message and the twins (which a server keeping one
        // message per content answers with their originals' copies).
        const auto requests_after = destination.methods();
        ASSERT_TRUE(requests_after);
        const std::map<std::string, std::uint64_t> sent = {{"Email/import", 3}, {"upload", 3}};
        EXPECT_EQ(writes_between(*requests_before, *requests_after), sent);
        std::multiset<std::string> stored = {later.name_of(arrived.digest)};
        if (own_copies) {
            stored.insert(later.name_of(twin.digest));
            stored.insert(later.name_of(early_twin.digest));
        }
        EXPECT_EQ(stored_since(*dumped, first_run_imports, later), stored);
    }
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int failed =
        quorvane::program_test::run_program_tests(argc, argv, settings, "program_renumber_test");
    curl_global_cleanup();
    return failed;
}
