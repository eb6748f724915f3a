// A source folder that goes away while the real program migrates it. The window signs in to the
// scripted JMAP server (a process of its own) and to a Dovecot account (IMAP) whose folders Alpha,
// Archive, Bravo and Charlie hold forty messages each and INBOX three, and starts a migration of
// all five. Then Bravo goes, in one of three ways: deleted once some of its messages are copied,
// renamed to Bravo2 at that point, or deleted after the window read the folders but before the run's
// inventory reached it. The destination holds back its answer to the import that copies Bravo's
// 12th message (of 40) until the test has changed the folder, so the change lands in the middle of
// the folder's copying however fast the program is.
//
// The run must end, completed with errors: every message of the other folders at the destination
// exactly once, in its folder's mailbox, with its flags; Bravo's remaining items failed (or its
// inventory, when it went before that) with a reason, shown in the window, that says the folder is
// no longer on the source server. After the rename a second run, of the folders as they are now,
// copies Bravo2 and nothing a second time.
//
// At the destination, the person deletes the mailbox Bravo with its messages while the program
// copies into it, held at the same import. The run goes on and completes, after "retry failed" in
// the window when it ended with failures: nothing failed, every message at the destination once in
// its folder's mailbox, but for those whose copies the person destroyed after the run had verified
// them. A new run copies those, once, and nothing else.
//
// run-program-crash.sh sets up the display, the keyring, Dovecot, Postfix and the profile folder
// around this test; each case runs alone in surroundings of its own (--gtest_filter).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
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
#include "quorvane/text/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::e2e::read_file;
using quorvane::json::Value;
using quorvane::program_test::Clock;
using quorvane::program_test::output_of;
using quorvane::program_test::text_of;

// What the reason of an item whose source folder is gone says, as short phrases that must each be in
// it: the program's exact words may change, these must not.
constexpr std::array<std::string_view, 2> folder_gone_phrases = {"no longer", "source server"};

// What the run says of a selected folder that was gone before its messages were listed.
constexpr std::string_view folder_gone_before_inventory = "Source folder disappeared; refresh the migration";

bool says_folder_gone(std::string_view text) {
    for (const auto phrase : folder_gone_phrases)
        if (text.find(phrase) == std::string_view::npos) return false;
    return true;
}

// Messages in each of Alpha, Archive, Bravo and Charlie; --messages-per-folder=N gives fewer or more.
// Forty leave Bravo's change well inside its copying, with more failures after it than the
// safeguard's five in a row; each message more is only more copying.
std::size_t messages_per_folder = 40;
// How many of Bravo's messages the destination has stored when Bravo goes mid-copy.
std::size_t copied_before_the_change() {
    return std::max<std::size_t>(1, messages_per_folder * 3 / 10);
}

// The failures the window lists; the saved report holds them all.
constexpr std::size_t shown_failures = 100;

// How long a run of this size may take before the test gives up on its end: it only keeps a run
// that never ends from hanging the test, and stays below the test's time limit.
constexpr auto longest_run = std::chrono::minutes(6);

quorvane::program_test::ProgramTestSettings settings;

const quorvane::program_test::Profile& profile() {
    static const quorvane::program_test::Profile profile(settings.profile);
    return profile;
}

// ---- the source ---------------------------------------------------------------------------------

// One message of the source mailbox, as its Maildir file holds it.
struct SourceMessage {
    std::string folder;
    std::string file;  // the file's name up to its flags, for failure texts
    std::string digest;
    std::set<std::string> keywords;  // its flags as the destination's keywords
};

fs::path maildir_of(const std::map<std::string, std::string>& peer) {
    return fs::path(peer.at("home")) / peer.at("user") / "Maildir";
}

fs::path folder_dir(const fs::path& maildir, const std::string& folder) {
    return folder == "INBOX" ? maildir : maildir / ("." + folder);
}

// Adds Alpha, Bravo and Charlie with `messages_per_folder` messages each and fills Archive up to as
// many, beside what the peer's mailbox holds (INBOX three messages, Archive two). Each message is
// distinct; some are seen, some flagged too.
void fill_source(const std::map<std::string, std::string>& peer) {
    const fs::path maildir = maildir_of(peer);
    int n = 0;
    for (const std::string folder : {"Alpha", "Archive", "Bravo", "Charlie"}) {
        const fs::path dir = folder_dir(maildir, folder);
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(dir / sub);
        const std::size_t held = static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir / "cur"), fs::directory_iterator()));
        for (std::size_t i = held; i < messages_per_folder; ++i, ++n) {
            const std::string name = std::to_string(1710000000 + n) + ".M" + std::to_string(n) + "P1.gone";
            std::ostringstream text;
            text << "From: Frank <frank@source.test>\r\nTo: Alice <alice@localhost>\r\nSubject: " << folder
                 << " " << i << "\r\nDate: Tue, 5 Mar 2024 10:" << (10 + i % 50)
                 << ":00 +0000\r\nMessage-ID: <gone-" << n
                 << "@source.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                 << "Message " << i << " of " << folder << ".\r\n";
            const fs::path written = dir / "tmp" / name;
            std::ofstream(written, std::ios::binary) << text.str();
            const std::array<const char*, 3> flags = {"", "S", "FS"};
            fs::rename(written, dir / "cur" / (name + ":2," + flags[i % flags.size()]));
        }
    }
    std::ofstream(maildir / "subscriptions") << "Alpha\nArchive\nBravo\nCharlie\n";
    const std::string owner = peer.at("maildir_owner");
    ASSERT_TRUE(output_of({"chown", "-R", owner, maildir.string()})) << "chown " << owner;
}

// Every message of the source's folders, read from their Maildir files.
std::vector<SourceMessage> source_messages(const std::map<std::string, std::string>& peer) {
    const std::map<char, std::string> keyword_of = {
        {'S', "$seen"}, {'F', "$flagged"}, {'R', "$answered"}, {'D', "$draft"}};
    std::vector<SourceMessage> out;
    for (const std::string folder : {"INBOX", "Alpha", "Archive", "Bravo", "Charlie"}) {
        const fs::path dir = folder_dir(maildir_of(peer), folder);
        for (const char* sub : {"cur", "new"}) {
            for (const auto& entry : fs::directory_iterator(dir / sub)) {
                const std::string name = entry.path().filename().string();
                const auto info = name.find(":2,");
                SourceMessage message{.folder = folder, .file = name.substr(0, info)};
                message.digest =
                    quorvane::text::to_hex_lower(quorvane::text::sha256(read_file(entry.path())));
                if (info != std::string::npos)
                    for (const char letter : name.substr(info + 3))
                        if (keyword_of.contains(letter)) message.keywords.insert(keyword_of.at(letter));
                out.push_back(std::move(message));
            }
        }
    }
    return out;
}

// Changes the user's folders on the test's Dovecot as its administrator would: `doveadm mailbox
// <action> -u <user> <arguments...>` (-s: the subscriptions follow).
void change_folders(const std::map<std::string, std::string>& peer, const std::string& action,
                    const std::vector<std::string>& arguments) {
    const char* state = std::getenv("QUORVANE_PEER_DOVECOT");
    ASSERT_NE(state, nullptr);
    std::vector<std::string> command = {"doveadm",      "-c",   (fs::path(state) / "dovecot.conf").string(),
                                        "mailbox",      action, "-u",
                                        peer.at("user")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ASSERT_TRUE(output_of(command)) << "doveadm mailbox " << action << " "
                                    << quorvane::testing::joined(arguments, " ")
                                    << " failed (its errors are in the test's output)";
}

// ---- what the run, the destination and the window show ----------------------------------------

// The mail items of the newest run by their source folder, each "<state> <error>".
std::map<std::string, std::vector<std::string>> items_by_folder() {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream rows(profile().journal_rows(
        "SELECT source,state||' '||coalesce(error,'') FROM items WHERE kind='mail' AND "
        "run=(SELECT max(id) FROM runs)"));
    for (std::string row; std::getline(rows, row);) {
        const auto bar = row.rfind('|');
        // An IMAP message's id is the JSON array [folder, UIDVALIDITY, UID].
        const auto source = quorvane::json::from_text<Value>(row.substr(0, bar));
        const std::string remote_id = source ? text_of((*source)["remote_id"]) : "";
        const auto id = quorvane::json::from_text<Value>(remote_id);
        // A folder that failed as a whole is an item of its own, named by the folder's path.
        const std::string folder = id && id->as_array() ? text_of((*id)[0])
                                   : source             ? "folder " + remote_id
                                                        : "unreadable " + row.substr(0, bar);
        out[folder].push_back(row.substr(bar + 1));
    }
    return out;
}

// The items of `items` that are not verified, "<folder>: <state> <error>", each once; each folder
// must have as many as the source holds.
std::set<std::string> unverified_items(const std::map<std::string, std::vector<std::string>>& items) {
    std::set<std::string> out;
    for (const auto& [folder, states] : items) {
        EXPECT_EQ(states.size(), folder == "INBOX" ? 3 : messages_per_folder) << folder;
        for (const auto& state : states)
            if (state != "verified ") out.insert(folder + ": " + state);
    }
    return out;
}

// Has the window show the newest run as a person would see it: loaded again, the page shows a run
// under way at once; a run that ended already is opened from the list of earlier migrations.
void show_newest_run(const quorvane::e2e::Window& window) {
    const quorvane::e2e::WebDriver& page = window.driver();
    page.command("POST", "/refresh", "{}");
    ASSERT_TRUE(window.page_loaded()) << "the page never loaded again\n" << read_file(window.log());
    ASSERT_TRUE(
        window.eventually("return document.querySelector('.progress-step, .history-entry') !== null;"))
        << window.page_text();
    if (page.run("return document.querySelector('.progress-step') === null;").as_bool().value_or(false)) {
        page.run("document.querySelector('details.history').open = true;");
        page.click(page.element(".history-entry"));
    }
    ASSERT_TRUE(window.eventually("return document.querySelector('.progress-step') !== null;"))
        << window.page_text();
}

// Waits until the newest run is over; its state then ("completed/finished", say), or what it was
// still doing when the test gave up on it.
std::string run_end(const quorvane::e2e::Window& window) {
    std::string state;
    for (const auto until = Clock::now() + longest_run; Clock::now() < until;) {
        state = profile().run_state();
        if (state.ends_with("/finished")) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "the run did not end; the window shows:\n"
                  << window.page_text() << "\nthe run: "
                  << profile().journal_rows("SELECT state,phase,detail FROM runs ORDER BY id DESC LIMIT 1")
                  << "\n"
                  << profile().journal_progress();
    return state;
}

// How many messages the destination holds with each digest, and in which mailboxes by path (in
// the order of their paths, "Bravo,Bravo2").
std::map<std::string, std::vector<std::string>> copies_by_digest(const Value& dumped) {
    const auto paths = quorvane::program_test::mailbox_paths(dumped);
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& m : *dumped["messages"].as_array()) {
        std::set<std::string> in;
        for (const auto& id : *m["mailboxIds"].as_array()) {
            const auto path = paths.find(text_of(id));
            in.insert(path != paths.end() ? path->second : text_of(id));
        }
        out[text_of(m["sha256"])].push_back(quorvane::testing::joined(in, ","));
    }
    return out;
}

// The destination mailbox of a source folder.
std::string mailbox_of(const std::string& folder) {
    return folder == "INBOX" ? "Inbox" : folder;
}

// Where each source message is expected at the destination: once, in its folder's mailbox, with its
// flags; `kept` picks the messages.
std::vector<quorvane::program_test::ExpectedCopy> expected_copies(
    const std::vector<SourceMessage>& source, const std::function<bool(const SourceMessage&)>& kept) {
    std::vector<quorvane::program_test::ExpectedCopy> out;
    for (const auto& m : source)
        if (kept(m))
            out.push_back({.name = m.folder + " " + m.file,
                           .digest = m.digest,
                           .path = mailbox_of(m.folder),
                           .keywords = m.keywords});
    return out;
}

// What every case starts from: the source filled, the destination started and trusted, and the
// window open and signed in to both.
struct Session {
    std::map<std::string, std::string> peer;
    std::vector<SourceMessage> source;
    quorvane::program_test::Destination destination;
    std::unique_ptr<quorvane::e2e::Window> window;
    quorvane::program_test::SessionAccounts accounts;
};

void open_session(Session& session) {
    auto peer = quorvane::testing::read_peer_env("QUORVANE_PEER_DOVECOT");
    auto smtp = quorvane::testing::read_peer_env("QUORVANE_PEER_SMTP");
    ASSERT_TRUE(peer && smtp) << "run through run-program-crash.sh";
    session.peer = *peer;
    ASSERT_NO_FATAL_FAILURE(fill_source(*peer));
    session.source = source_messages(*peer);
    ASSERT_EQ(session.source.size(), 4 * messages_per_folder + 3);

    const std::string destination_password = "dest-secret-" + std::to_string(::getpid());
    ASSERT_TRUE(session.destination.start(settings.fake_server, settings.work / "destination-ca.pem", "dest",
                                          destination_password, settings.work / "destination.log",
                                          settings.one_per_content))
        << read_file(settings.work / "destination.log");
    ASSERT_TRUE(quorvane::program_test::trust_test_servers(
        settings.work, {peer->at("ca"), smtp->at("ca"), (settings.work / "destination-ca.pem").string()}));

    ASSERT_NO_FATAL_FAILURE(
        quorvane::program_test::open_window(settings.program, settings.work, session.window));
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::add_accounts(
        session.window->driver(), session.destination.session_url(), destination_password,
        quorvane::program_test::add_imap_source(*peer, *smtp), session.accounts));
}

bool is_mail(const Value& collection) {
    return text_of(collection["kind"]) == "mail";
}
constexpr std::size_t selected_folders = 5;

// ---- the cases ----------------------------------------------------------------------------------

enum class Change { deleted_mid_copy, renamed_mid_copy, deleted_before_inventory };

struct Case {
    const char* name;
    Change change;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class ProgramSourceFolderGone : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramSourceFolderGone, TheOtherFoldersAreCopiedAndTheGoneFoldersItemsFailWithTheirReason) {
    const Change change = GetParam().change;
    const bool mid_copy = change != Change::deleted_before_inventory;
    Session session;
    ASSERT_NO_FATAL_FAILURE(open_session(session));
    const auto& peer = session.peer;
    const auto& source = session.source;
    auto& destination = session.destination;
    const auto& window = session.window;
    const quorvane::e2e::WebDriver& page = window->driver();
    const auto& accounts = session.accounts;

    // Bravo goes: after the window read the folders, or once the destination has stored the set
    // number of its messages and holds back its answer to the last of them.
    const auto delete_bravo = [&] { change_folders(peer, "delete", {"-s", "Bravo"}); };
    if (mid_copy) {
        ASSERT_TRUE(destination.hold("Bravo", copied_before_the_change()));
    }
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::start_run(
        page, accounts, is_mail, selected_folders, mid_copy ? std::function<void()>() : delete_bravo));
    if (mid_copy) {
        ASSERT_TRUE(destination.held(Clock::now() + longest_run))
            << "the destination never stored " << copied_before_the_change() << " of Bravo's messages\n"
            << profile().journal_progress();
        if (change == Change::deleted_mid_copy) {
            ASSERT_NO_FATAL_FAILURE(delete_bravo());
        } else {
            ASSERT_NO_FATAL_FAILURE(change_folders(peer, "rename", {"-s", "Bravo", "Bravo2"}));
        }
        ASSERT_TRUE(destination.release());
    }
    ASSERT_NO_FATAL_FAILURE(show_newest_run(*window));

    ASSERT_EQ(run_end(*window), "completed_with_errors/finished");
    // The other folders' items were all copied; Bravo's copied before it went, and the rest failed
    // with its reason, or its inventory did.
    const auto items = items_by_folder();
    std::size_t bravo_copied = 0;
    std::size_t bravo_failed = 0;
    // The states other than these, each once, by folder.
    std::set<std::string> unexpected_states;
    for (const auto& [folder, states] : items) {
        if (folder.starts_with("folder ")) continue;  // checked below
        for (const auto& state : states) {
            if (folder != "Bravo") {
                if (state != "verified ") unexpected_states.insert(folder + ": " + state);
            } else if (state == "verified ") {
                ++bravo_copied;
            } else {
                if (!state.starts_with("failed ") || !says_folder_gone(state))
                    unexpected_states.insert(folder + ": " + state);
                ++bravo_failed;
            }
        }
        EXPECT_EQ(states.size(), folder == "INBOX" ? 3 : messages_per_folder) << folder;
    }
    EXPECT_EQ(unexpected_states, std::set<std::string>{});
    if (mid_copy) {
        EXPECT_GE(bravo_copied, copied_before_the_change());
        EXPECT_GT(bravo_failed, 5U) << "the safeguard of five failures in a row is not met";
        EXPECT_EQ(bravo_copied + bravo_failed, messages_per_folder);
    } else {
        EXPECT_FALSE(items.contains("Bravo")) << "Bravo was listed after it was deleted";
        EXPECT_EQ(items.count("folder Bravo") ? items.at("folder Bravo") : std::vector<std::string>{},
                  std::vector<std::string>{"failed " + std::string(folder_gone_before_inventory)});
    }

    // The destination holds every message of the other folders once, in its folder's mailbox with its
    // flags, and of Bravo's only those copied, in Bravo.
    const auto dumped = destination.dump();
    ASSERT_TRUE(dumped);
    const auto copies = copies_by_digest(*dumped);
    const auto expected = expected_copies(source, [](const SourceMessage& m) { return m.folder != "Bravo"; });
    std::vector<std::string> wrong;
    for (const auto& m : source) {
        if (m.folder != "Bravo") continue;
        const auto copy = copies.find(m.digest);
        if (copy != copies.end() && copy->second != std::vector<std::string>{"Bravo"})
            wrong.push_back(m.file + " of Bravo: copies in " + quorvane::testing::joined(copy->second, " "));
    }
    EXPECT_EQ(quorvane::program_test::copies_not_once(*dumped, expected), std::vector<std::string>{});
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ((*dumped)["messages"].as_array()->size(), expected.size() + bravo_copied);

    // The window shows why: every failed item with its reason, or the inventory's failure.
    if (mid_copy) {
        ASSERT_TRUE(
            window->eventually("return document.querySelectorAll('.failure-reason').length === arguments[0];",
                               Value::Array{Value(std::min<std::size_t>(bravo_failed, shown_failures))},
                               std::chrono::seconds(120)))
            << window->page_text();
        const Value reasons = page.run(
            "return [...document.querySelectorAll('.failure-reason')].map((r) => r.textContent.trim());");
        std::set<std::string> other_reasons;
        for (const auto& reason : *reasons.as_array())
            if (!says_folder_gone(text_of(reason))) other_reasons.insert(text_of(reason));
        EXPECT_EQ(other_reasons, std::set<std::string>{});
    } else {
        EXPECT_TRUE(window->eventually(
            "const text = document.body.innerText; return [...arguments].every((p) => text.includes(p));",
            Value::Array{Value(std::string(folder_gone_before_inventory))}, std::chrono::seconds(120)))
            << window->page_text();
    }
    if (change != Change::renamed_mid_copy) return;

    // A second run of the folders as they are now copies Bravo2, whose first messages the destination
    // holds already, and nothing else a second time.
    const std::size_t first_run_answers = (*dumped)["imports"].as_array()->size();
    ASSERT_NO_FATAL_FAILURE(quorvane::program_test::start_run(page, accounts, is_mail, selected_folders));
    ASSERT_NO_FATAL_FAILURE(show_newest_run(*window));
    ASSERT_EQ(run_end(*window), "completed/finished");
    const auto second_items = items_by_folder();
    EXPECT_FALSE(second_items.contains("Bravo"));
    ASSERT_TRUE(second_items.contains("Bravo2"));
    EXPECT_EQ(unverified_items(second_items), std::set<std::string>{});
    const auto after = destination.dump();
    ASSERT_TRUE(after);
    const auto copies_after = copies_by_digest(*after);
    std::set<std::string> bravo_digests;
    wrong.clear();
    for (const auto& m : source) {
        if (m.folder != "Bravo") continue;
        bravo_digests.insert(m.digest);
        const auto copy = copies_after.find(m.digest);
        const std::vector<std::string> in =
            copy == copies_after.end() ? std::vector<std::string>{} : copy->second;
        // Copied by the first run, it stays where that put it, and may be in Bravo2 too; the others
        // are in Bravo2.
        const bool once =
            in.size() == 1 &&
            (copies.contains(m.digest) ? in[0] == "Bravo" || in[0] == "Bravo,Bravo2" || in[0] == "Bravo2"
                                       : in[0] == "Bravo2");
        if (!once)
            wrong.push_back(m.file + " of Bravo2: copies in [" + quorvane::testing::joined(in, " ") + "]");
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(quorvane::program_test::copies_not_once(*after, expected), std::vector<std::string>{});
    EXPECT_EQ((*after)["messages"].as_array()->size(), source.size());
    // What the second run imported were Bravo2's messages only.
    const auto& answers = *(*after)["imports"].as_array();
    for (std::size_t i = first_run_answers; i < answers.size(); ++i)
        EXPECT_TRUE(bravo_digests.contains(text_of(answers[i]["sha256"])))
            << quorvane::json::to_text(answers[i]);
}

// The label of the window's button that tries a run's failed items again.
constexpr std::string_view retry_failed_button = "Mislukte onderdelen opnieuw proberen";

// Presses the window's enabled button whose text is `text` once it shows, as a person would.
void press(const quorvane::e2e::Window& window, std::string_view text) {
    const Value::Array label{Value(std::string(text))};
    ASSERT_TRUE(
        window.eventually("return [...document.querySelectorAll('button')]"
                          ".some((b) => b.textContent.trim() === arguments[0] && !b.disabled);",
                          label, std::chrono::seconds(120)))
        << text << "\n"
        << window.page_text();
    const Value found = window.driver().run(
        "const button = [...document.querySelectorAll('button')]"
        ".find((b) => b.textContent.trim() === arguments[0] && !b.disabled);"
        "button?.scrollIntoView({block: 'nearest'});"
        "return button ?? null;",
        label);
    const Value* id = found.find(quorvane::e2e::WebDriver::element_key);
    ASSERT_TRUE(id != nullptr && id->is_string()) << text << "\n" << window.page_text();
    window.driver().click(*id->as_string());
}

// How many imports the destination has been asked for so far.
std::uint64_t imports_asked(quorvane::program_test::Destination& destination) {
    const auto methods = destination.methods();
    EXPECT_TRUE(methods);
    if (!methods) return 0;
    const auto imports = methods->find("Email/import");
    return imports != methods->end() ? imports->second : 0;
}

// The digests of the messages that the destination stored into the mailbox called `mailbox` before
// the one whose answer it holds back (the last it stored there).
std::set<std::string> stored_before_the_held(const Value& dumped, const std::string& mailbox) {
    std::string id;
    for (const auto& m : *dumped["mailboxes"].as_array())
        if (text_of(m["name"]) == mailbox) id = text_of(m["id"]);
    std::vector<std::string> stored;
    for (const auto& answer : *dumped["imports"].as_array())
        for (const auto& in : *answer["mailboxIds"].as_array())
            if (text_of(in) == id) stored.push_back(text_of(answer["sha256"]));
    if (!stored.empty()) stored.pop_back();
    return {stored.begin(), stored.end()};
}

TEST(ProgramDestinationFolderGone, DeletedMidCopyAfterRetryFailedAndANewRunEveryMessageIsThereOnce) {
    Session session;
    ASSERT_NO_FATAL_FAILURE(open_session(session));
    auto& destination = session.destination;
    const quorvane::e2e::Window& window = *session.window;

    // The person deletes Bravo with its messages at the destination once it has stored the set number
    // of them, while the destination holds back its answer to the last. The program had verified the
    // copies before that one already; the held one it has not heard of yet.
    ASSERT_TRUE(destination.hold("Bravo", copied_before_the_change()));
    ASSERT_NO_FATAL_FAILURE(
        quorvane::program_test::start_run(window.driver(), session.accounts, is_mail, selected_folders));
    ASSERT_TRUE(destination.held(Clock::now() + longest_run))
        << "the destination never stored " << copied_before_the_change() << " of Bravo's messages\n"
        << profile().journal_progress();
    const auto before_the_deletion = destination.dump();
    ASSERT_TRUE(before_the_deletion);
    const std::set<std::string> verified_then_destroyed =
        stored_before_the_held(*before_the_deletion, "Bravo");
    ASSERT_EQ(verified_then_destroyed.size(), copied_before_the_change() - 1);
    ASSERT_TRUE(destination.destroy("Bravo"));
    ASSERT_TRUE(destination.release());
    ASSERT_NO_FATAL_FAILURE(show_newest_run(window));

    // A run that ends with failures is retried as the person would: by the window's button. The
    // retry has begun once the destination is asked for an import again (the failed items have no
    // copy), and its end is then the run's next.
    const std::string first_end = run_end(window);
    std::cout << "the run ended " << first_end << "; "
              << profile().journal_rows("SELECT count(*) FROM items WHERE state='failed'") << " items failed"
              << std::endl;
    ASSERT_TRUE(first_end == "completed_with_errors/finished" || first_end == "completed/finished")
        << first_end;
    if (first_end == "completed_with_errors/finished") {
        const std::uint64_t imports_before = imports_asked(destination);
        ASSERT_NO_FATAL_FAILURE(press(window, retry_failed_button));
        bool retrying = false;
        for (const auto until = Clock::now() + longest_run; !retrying && Clock::now() < until;) {
            retrying = imports_asked(destination) > imports_before;
            if (!retrying) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ASSERT_TRUE(retrying) << "the retry asked the destination for no import\n"
                              << window.page_text() << "\n"
                              << profile().journal_progress();
    }
    ASSERT_EQ(run_end(window), "completed/finished")
        << profile().journal_rows("SELECT key,state,error FROM items WHERE state!='verified' LIMIT 20");

    // Nothing failed or waits, and every message is at the destination exactly once, in its folder's
    // mailbox (Bravo's in a Bravo made again) with its flags; only those whose copies the person
    // destroyed after the run had verified them may be missing still.
    EXPECT_EQ(unverified_items(items_by_folder()), std::set<std::string>{});
    const auto after_the_run = destination.dump();
    ASSERT_TRUE(after_the_run);
    const auto kept = expected_copies(
        session.source, [&](const SourceMessage& m) { return !verified_then_destroyed.contains(m.digest); });
    EXPECT_EQ(quorvane::program_test::copies_not_once(*after_the_run, kept), std::vector<std::string>{});
    const auto copies = copies_by_digest(*after_the_run);
    std::size_t missing = 0;
    std::vector<std::string> wrong;
    for (const auto& digest : verified_then_destroyed) {
        const auto copy = copies.find(digest);
        if (copy == copies.end()) {
            ++missing;
        } else if (copy->second != std::vector<std::string>{"Bravo"}) {
            wrong.push_back(digest + ": copies in " + quorvane::testing::joined(copy->second, " "));
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ((*after_the_run)["messages"].as_array()->size(), session.source.size() - missing);

    // A new run of the same folders copies what is missing, once, and nothing else.
    const std::size_t first_run_answers = (*after_the_run)["imports"].as_array()->size();
    ASSERT_NO_FATAL_FAILURE(
        quorvane::program_test::start_run(window.driver(), session.accounts, is_mail, selected_folders));
    ASSERT_NO_FATAL_FAILURE(show_newest_run(window));
    ASSERT_EQ(run_end(window), "completed/finished")
        << profile().journal_rows("SELECT key,state,error FROM items WHERE state!='verified' LIMIT 20");
    EXPECT_EQ(unverified_items(items_by_folder()), std::set<std::string>{});
    const auto after = destination.dump();
    ASSERT_TRUE(after);
    EXPECT_EQ(quorvane::program_test::copies_not_once(
                  *after, expected_copies(session.source, [](const SourceMessage&) { return true; })),
              std::vector<std::string>{});
    EXPECT_EQ((*after)["messages"].as_array()->size(), session.source.size());
    std::multiset<std::string> imported_again;
    const auto& answers = *(*after)["imports"].as_array();
    for (std::size_t i = first_run_answers; i < answers.size(); ++i)
        imported_again.insert(text_of(answers[i]["sha256"]));
    EXPECT_EQ(imported_again.size(), missing);
    for (const auto& digest : imported_again)
        EXPECT_TRUE(verified_then_destroyed.contains(digest) && imported_again.count(digest) == 1) << digest;
    // The window says so.
    EXPECT_TRUE(
        window.eventually("return document.querySelector('.status-heading.success') !== null && "
                          "document.querySelectorAll('.failure-reason').length === 0;",
                          {}, std::chrono::seconds(120)))
        << window.page_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramSourceFolderGone,
    ::testing::Values(Case{"DeletedMidCopy", Change::deleted_mid_copy},
                      Case{"RenamedMidCopy", Change::renamed_mid_copy},
                      Case{"DeletedBeforeItsInventory", Change::deleted_before_inventory}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--messages-per-folder="))
            messages_per_folder = std::stoul(std::string(argument.substr(22)));
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int failed =
        quorvane::program_test::run_program_tests(argc, argv, settings, "program_folder_gone_test");
    curl_global_cleanup();
    return failed;
}
