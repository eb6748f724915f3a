// Crash safety of a migration run: a child process migrating between two persistent fake accounts
// (SQLite files that keep every committed write, as a server would) is killed with SIGKILL again and
// again and restarted each time from the journal alone. Once it is let finish, the run must be
// complete and every source item must be at the destination.
//
// What the engine itself guarantees is checked apart from what the destination forgives: the
// destination logs every import answer, and after each kill the test counts the imports the
// destination committed but the journal does not name (a kill that landed between an import and
// its journal record; at most one per kill). A destination that recognises content answers a
// repeated import "already present"; such answers may not outnumber those kills, so an engine that
// imported items again after a restart fails even though the destination hid the duplicate. A
// second variant runs against a destination that stores every import: there the only extra copies
// allowed are exactly those unrecorded imports. A third keeps one message per content, as a JMAP
// server answering "alreadyExists" does: there twins (source messages with the same bytes) share
// the one destination message, which the journal records for each of them.
//
// The source holds twins in one folder and across folders, and groups of distinct messages of one
// size, so that the list of other messages' copies the import is given and the journal's refusal to
// record one message for two items meet the kills. A second run then starts after twins of copied
// messages arrived, and is killed in the same way: the copies of the first run count as the copies
// of other messages there too.
//
// Rounds alternate between two kinds of kill: after a random delay (anywhere: start-up, inventory,
// journal writes, verification), and by the destination itself right after a random number of its
// writes have committed (the narrow moment when the server holds a new object that the journal does
// not know of yet, which random delays hit only by luck). A timed kill's delay counts from the
// moment the child reports its journal open, not from its spawn: a sanitized child takes longer to
// reach its main than a fixed delay would allow, and a kill before the journal is open tests
// nothing. The delay is a random share of how long the previous round's child worked, so the
// kills spread over start-up, journal writes, imports and verification however fast the build is.
// The first round has no previous one: its share is of how long a child takes, in a directory of
// its own, from opening the journal to the destination's first write, which is start-up and the
// inventory (only the first child lists the source; a share of a whole run would let it finish
// the run before any kill). The shares and the write counts come from a seeded generator; the
// seed is printed, and QUORVANE_CRASH_SEED replays a failing sequence of them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/answers_recorded.hpp"
#include "quorvane/testing/build_path.hpp"
#include "quorvane/testing/listed_contents.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "scenario.hpp"

extern char** environ;

namespace quorvane::migration_crash {
namespace {

using testing::PersistentCollectionKind;

// How often the child is killed before it may finish; the range of destination writes before the
// destination kills the process (few enough that the run lasts most rounds, the timed kills
// advancing it too); the fewest timed kills that must land while the child works, and the fewest
// of them that must find the child writing to the destination (else the timed rounds proved
// nothing).
struct KillPlan {
    // The journal holds this many runs at the end; the kills fall on the last.
    std::size_t runs = 1;
    int rounds = 40;
    std::uint64_t most_commits = 20;
    int fewest_timed_kills_during_work = 5;
    int fewest_timed_kills_changing_destination = 2;
};
constexpr KillPlan first_run_kills{};
// A second run writes only the messages that arrived since the first: few writes, so the destination
// kills after each of them, and the run ends after fewer rounds (a timed kill may come after several
// writes, and then none may come at a moment when the destination changes).
constexpr KillPlan second_run_kills{.runs = 2,
                                    .rounds = 30,
                                    .most_commits = 1,
                                    .fewest_timed_kills_during_work = 4,
                                    .fewest_timed_kills_changing_destination = 0};
// How long a child may take to report its journal open before the test gives up on it.
constexpr auto longest_wait = std::chrono::seconds(120);

using quorvane::testing::joined;
using quorvane::testing::TempDir;
using Clock = std::chrono::steady_clock;

// A running child: its process and the read end of its standard output.
struct Child {
    pid_t pid = -1;
    int output = -1;
    Clock::time_point spawned;
};

Child spawn_child(const std::filesystem::path& dir, std::uint64_t crash_after_commits, std::size_t runs) {
    std::string program = quorvane::testing::beside_executable(QUORVANE_CRASH_CHILD).string();
    std::string argument = dir.string();
    std::string runs_option = "--runs";
    std::string run_count = std::to_string(runs);
    std::string crash_option = "--crash-after";
    std::string count = std::to_string(crash_after_commits);
    char* argv[] = {program.data(),
                    argument.data(),
                    runs_option.data(),
                    run_count.data(),
                    crash_after_commits ? crash_option.data() : nullptr,
                    count.data(),
                    nullptr};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    Child child{.output = ends[0], .spawned = Clock::now()};
    if (::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) child.pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (child.pid < 0) {
        ::close(ends[0]);
        return {};
    }
    return child;
}

// Waits until the child reports its journal open: true then, false when its output ended first (it
// exited or died before) or it took longer than anyone should.
bool journal_opened(const Child& child) {
    const auto deadline = Clock::now() + longest_wait;
    std::string seen;
    while (seen.find(std::string(journal_open_report) + "\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{.fd = child.output, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buffer[256];
        const ssize_t got = ::read(child.output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The child's exit status, once it ended; its output stays open until then, so that its last line
// cannot meet a closed pipe.
int reap(Child& child) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(child.output);
    child.output = -1;
    return status;
}

std::uint64_t pick_seed() {
    if (const char* given = std::getenv("QUORVANE_CRASH_SEED")) return std::strtoull(given, nullptr, 10);
    return std::random_device{}();
}

// Destination folder ids by their path of names from the top ("INBOX/Projects").
std::map<std::string, std::string> paths_of(const std::vector<testing::PersistentFolder>& folders) {
    std::map<std::string, const testing::PersistentFolder*> by_id;
    for (const auto& f : folders)
        by_id[f.id] = &f;
    std::map<std::string, std::string> out;
    for (const auto& f : folders) {
        std::string path = f.name;
        std::size_t depth = 0;
        for (auto parent = f.parent; parent && depth < folders.size(); ++depth) {
            const auto* p = by_id.at(*parent);
            path = p->name + "/" + path;
            parent = p->parent;
        }
        // A duplicate path shows up as a second id under the same key.
        auto [slot, fresh] = out.emplace(path, f.id);
        if (!fresh) slot->second += "," + f.id;
    }
    return out;
}

// How many items of the journal name each object as their destination ("message:<id>",
// "entry:<id>"). Read while no child runs.
std::map<std::string, std::size_t> items_per_target(const std::filesystem::path& dir) {
    std::map<std::string, std::size_t> recorded;
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return {};
    auto read = [&](migration::journal::Locked& locked) -> migration::journal::Result<void> {
        auto statement = locked.connection.prepare("SELECT kind,target FROM items WHERE target IS NOT NULL");
        while (statement && statement->step().value_or(false)) {
            auto target = json::from_text<contracts::RemoteRef>(*statement->text(1));
            EXPECT_TRUE(target);
            if (!target) continue;
            ++recorded[(*statement->text(0) == "mail" ? "message:" : "entry:") + target->remote_id];
        }
        EXPECT_TRUE(statement);
        return {};
    };
    (void)(*journal)->with_connection(read);
    return recorded;
}

// What the run has got to in the journal: runs, collections listed, items by state and how many
// name their destination object. Any change between two reads is a committed step of the run.
std::string journal_progress(const std::filesystem::path& dir) {
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return {};
    std::string progress;
    auto read = [&](migration::journal::Locked& locked) -> migration::journal::Result<void> {
        auto statement = locked.connection.prepare(
            "SELECT 'runs '||count(*)||' '||total(inventory_complete) FROM runs "
            "UNION ALL SELECT 'collection '||key||' '||coalesce(cursor,'')||' '||done FROM collections "
            "UNION ALL SELECT 'items '||state||' '||count(*)||' '||total(target IS NOT NULL) FROM items "
            "GROUP BY state");
        while (statement && statement->step().value_or(false))
            progress += statement->text(0).value_or("?") + "\n";
        EXPECT_TRUE(statement);
        return {};
    };
    (void)(*journal)->with_connection(read);
    return progress;
}

std::vector<testing::PersistentImport> import_answers(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    EXPECT_TRUE(accounts) << accounts.error();
    return accounts ? accounts->destination->imports() : std::vector<testing::PersistentImport>{};
}

// The objects the destination stored through an import that no item of the journal names.
std::set<std::string> unrecorded_imports(const std::filesystem::path& dir) {
    const auto recorded = items_per_target(dir);
    std::set<std::string> unrecorded;
    for (const auto& answer : import_answers(dir)) {
        if (!answer.already_present && !recorded.contains(answer.object)) unrecorded.insert(answer.object);
    }
    return unrecorded;
}

// Counts of what happened to the children.
struct Kills {
    int timed = 0;           // killed by the test after a delay
    int by_destination = 0;  // killed by the destination right after a committed write
    // Timed kills that reached the child after it had opened its journal, and of those the ones
    // after which the journal or the destination held more than before.
    int timed_during_work = 0;
    int timed_changing_journal = 0;
    int timed_changing_destination = 0;
    // Kills that landed between an import answer (stored or already present) and the journal's
    // record of it: after the kill, the newest answer lacks its item's record.
    std::size_t between_import_and_record = 0;
    // Kills after which the child may ask again for an item and hear of a message the destination
    // holds: the newest answer lacked its record, or, in a later run, named the one message kept for
    // its bytes (an item that took an earlier run's copy of those bytes as its receipt records that
    // message without an answer, and may hide the missing record).
    std::size_t may_ask_again = 0;
    std::size_t answers_checked = 0;  // import answers already looked at after earlier kills
};

void seed_accounts(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    ASSERT_TRUE(accounts) << accounts.error();
    auto seeded = seed(*accounts);
    ASSERT_TRUE(seeded) << seeded.error();
}

// The destination a test migrates into, as the marker files of its directory choose it.
enum class Destination { RecognisesCopies, StoresDuplicates, OnePerContent };

void choose_destination(const std::filesystem::path& dir, Destination destination) {
    if (destination == Destination::StoresDuplicates) std::ofstream(dir / stores_duplicates_marker);
    if (destination == Destination::OnePerContent) std::ofstream(dir / one_per_content_marker);
}

// Runs the child in `dir` to its end, or until the destination kills it after `crash_after_commits`
// writes: how long it worked from opening the journal until then.
void run_child_to_end(const std::filesystem::path& dir, Clock::duration& worked,
                      std::uint64_t crash_after_commits, std::size_t runs) {
    Child child = spawn_child(dir, crash_after_commits, runs);
    ASSERT_GT(child.pid, 0) << "cannot start "
                            << quorvane::testing::beside_executable(QUORVANE_CRASH_CHILD).string();
    const bool opened = journal_opened(child);
    const auto from = Clock::now();
    if (!opened) ::kill(child.pid, SIGKILL);
    const int status = reap(child);
    worked = Clock::now() - from;
    ASSERT_TRUE(opened) << "the child did not report its journal open; status " << status;
    if (crash_after_commits) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
}

double in_ms(Clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

std::size_t destination_folders(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    EXPECT_TRUE(accounts) << accounts.error();
    return accounts ? accounts->destination->folders().size() : 0;
}

// Both kinds of kill happened, and some landed between an import and its record: otherwise the
// checks of the outcome prove nothing about resuming there.
void expect_both_kinds_of_kill(const Kills& kills, const KillPlan& plan) {
    EXPECT_GT(kills.timed, 0);
    EXPECT_GE(kills.timed_during_work, plan.fewest_timed_kills_during_work);
    EXPECT_GE(kills.timed_changing_destination, plan.fewest_timed_kills_changing_destination);
    EXPECT_GT(kills.by_destination, 0);
    EXPECT_GT(kills.between_import_and_record, 0U);
}

// What the source holds; a migration only reads it.
struct SourceState {
    std::vector<testing::PersistentFolder> folders;
    std::vector<testing::PersistentMessage> messages;
    std::vector<testing::PersistentEntry> entries;
    friend bool operator==(const SourceState&, const SourceState&) = default;
};

SourceState source_state(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    EXPECT_TRUE(accounts) << accounts.error();
    if (!accounts) return {};
    return {accounts->source->folders(), accounts->source->messages(), accounts->source->entries()};
}

// Kills the child migrating the accounts in `dir` (seeded, and migrated before when the plan asks
// for a later run) again and again, then lets it finish; both kinds of kill must have happened, and
// the source must read as before.
void migrate_with_kills(const std::filesystem::path& dir, const KillPlan& plan, Kills& kills) {
    const auto source = source_state(dir);
    // How long this build's first child works before the destination's first write, in a
    // directory of its own holding what `dir` holds.
    Clock::duration previous_work{};
    {
        TempDir measured;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            std::filesystem::copy(entry.path(), measured.path() / entry.path().filename());
        ASSERT_NO_FATAL_FAILURE(run_child_to_end(measured.path(), previous_work, 1, plan.runs));
        std::cout << "a first child works " << in_ms(previous_work)
                  << " ms from opening its journal to the destination's first write" << std::endl;
    }

    const std::uint64_t seed_value = pick_seed();
    std::cout << "kill points from seed " << seed_value << " (QUORVANE_CRASH_SEED=" << seed_value
              << " replays them)" << std::endl;
    ::testing::Test::RecordProperty("crash_seed", std::to_string(seed_value));
    std::mt19937_64 prng(seed_value);
    std::uniform_real_distribution<double> share_of_work(0.0, 1.0);
    std::uniform_int_distribution<std::uint64_t> commits(1, plan.most_commits);

    // Answers of earlier runs are not this run's.
    kills.answers_checked = import_answers(dir).size();
    auto recording_before = items_per_target(dir);
    std::string progress_before = journal_progress(dir);
    std::size_t folders_before = destination_folders(dir);
    for (int round = 0; round < plan.rounds; ++round) {
        SCOPED_TRACE("kill round " + std::to_string(round));
        const bool timed = round % 2 == 0;
        const double share = timed ? share_of_work(prng) : 0.0;
        Child child = spawn_child(dir, timed ? 0 : commits(prng), plan.runs);
        ASSERT_GT(child.pid, 0) << "cannot start "
                                << quorvane::testing::beside_executable(QUORVANE_CRASH_CHILD).string();
        // The clock starts when the child has opened its journal; a child that ends before that
        // is looked at below like any other.
        const bool opened = journal_opened(child);
        const auto working_since = Clock::now();
        if (timed && opened) {
            std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(previous_work * share));
            ::kill(child.pid, SIGKILL);
        }
        const int status = reap(child);
        previous_work = Clock::now() - working_since;
        // A child that got to the end before the kill must have ended well; nothing is left to
        // interrupt then. (A timed kill that came after that found only the finished process.)
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_TRUE(opened);
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        ASSERT_TRUE(opened) << "the child did not report its journal open";
        ++(timed ? kills.timed : kills.by_destination);
        // The engine imports one item at a time and records each answer for its item before
        // anything else, so the answers given since the last kill are matched by as many new
        // records, but for the newest (answers_against_records()).
        const auto recording = items_per_target(dir);
        const auto answers = import_answers(dir);
        const std::string progress = journal_progress(dir);
        const std::size_t folders = destination_folders(dir);
        // Only an exit status tells a kill that landed from one that came too late, and the child
        // was killed only after it reported its journal open.
        if (timed) {
            ++kills.timed_during_work;
            if (progress != progress_before) ++kills.timed_changing_journal;
            if (answers.size() > kills.answers_checked || folders != folders_before)
                ++kills.timed_changing_destination;
        }
        progress_before = progress;
        folders_before = folders;
        std::vector<std::string> named;
        for (std::size_t i = kills.answers_checked; i < answers.size(); ++i)
            named.push_back(answers[i].object);
        const auto unrecorded = testing::answers_against_records(named, recording_before, recording);
        EXPECT_EQ(unrecorded.wrong, std::vector<std::string>{});
        ASSERT_LE(unrecorded.unrecorded, 1U);
        kills.between_import_and_record += unrecorded.unrecorded;
        if (!named.empty() &&
            (unrecorded.unrecorded > 0 || (plan.runs > 1 && answers.back().one_per_content)))
            ++kills.may_ask_again;
        kills.answers_checked = answers.size();
        recording_before = recording;
    }

    std::cout << "kills: " << kills.timed << " timed (" << kills.timed_during_work
              << " after the child opened its journal, " << kills.timed_changing_journal
              << " changing the journal, " << kills.timed_changing_destination
              << " changing the destination), " << kills.by_destination << " by the destination, "
              << kills.between_import_and_record << " between an import and its record, "
              << kills.may_ask_again << " after which an item may be asked for again" << std::endl;

    Clock::duration last_work{};
    ASSERT_NO_FATAL_FAILURE(run_child_to_end(dir, last_work, 0, plan.runs));
    expect_both_kinds_of_kill(kills, plan);
    EXPECT_TRUE(source_state(dir) == source) << "the source changed";
}

// The first run over the seeded accounts in `dir`, let run to its end; then the messages that
// arrive afterwards.
void first_run_then_late_messages(const std::filesystem::path& dir) {
    Clock::duration worked{};
    ASSERT_NO_FATAL_FAILURE(run_child_to_end(dir, worked, 0, 1));
    auto accounts = open_accounts(dir);
    ASSERT_TRUE(accounts) << accounts.error();
    auto added = add_late_messages(*accounts);
    ASSERT_TRUE(added) << added.error();
}

// The destination message ids that the mail items of `run` record, by their source message id.
std::map<std::string, std::string> mail_targets(const std::filesystem::path& dir, const std::string& run) {
    std::map<std::string, std::string> targets;
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return {};
    auto read = [&](migration::journal::Locked& locked) -> migration::journal::Result<void> {
        auto statement = locked.connection.prepare(
            "SELECT source,target FROM items WHERE run=?1 AND kind='mail' AND target IS NOT NULL");
        EXPECT_TRUE(statement && statement->bind(1, run));
        while (statement && statement->step().value_or(false)) {
            auto source = json::from_text<contracts::RemoteRef>(*statement->text(0));
            auto target = json::from_text<contracts::RemoteRef>(*statement->text(1));
            EXPECT_TRUE(source && target);
            if (source && target) targets[source->remote_id] = target->remote_id;
        }
        EXPECT_TRUE(statement);
        return {};
    };
    (void)(*journal)->with_connection(read);
    return targets;
}

// The finished runs (`runs` of them, the first over the seeded source, later ones over the late
// messages too), and every source item at the destination: every message at the copy its item
// records, byte for byte, with its metadata, in the folders matching its source folders; each
// destination folder holding the source folder's messages, each as often as the source holds it
// (once per content where the destination keeps `one_per_content`); every event, contact and task
// once in its collection. The copies left by kills between an import and its record
// (`unrecorded`) are counted apart.
void expect_every_item_copied(const std::filesystem::path& dir, const std::set<std::string>& unrecorded,
                              bool one_per_content, std::size_t runs = 1) {
    // The journal: the runs, finished, every item verified and none failed.
    rt::Runtime runtime(2, 2);
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    ASSERT_TRUE(journal) << journal.error().message();
    auto listed = runtime.block_on(migration::journal::recent_runs(*journal));
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> want_runs;
    for (std::size_t run = runs; run > 0; --run)
        want_runs.push_back(std::to_string(run));
    ASSERT_EQ(*listed, want_runs);
    for (const auto& run : *listed) {
        SCOPED_TRACE("run " + run);
        const std::uint64_t items = seeded_items() + (run == "1" ? 0 : late_items());
        auto view = runtime.block_on(migration::journal::run_view(*journal, run));
        ASSERT_TRUE(view) << view.error().message();
        EXPECT_EQ(view->state, "completed");
        EXPECT_EQ(view->phase, "finished");
        EXPECT_EQ(view->counts.total, items);
        EXPECT_EQ(view->counts.verified, items);
        EXPECT_EQ(view->counts.failed, 0U);
        auto failures = runtime.block_on(migration::journal::failed_items(*journal, run));
        ASSERT_TRUE(failures) << failures.error().message();
        std::vector<std::string> failed;
        for (const auto& f : *failures)
            failed.push_back(f.kind + " " + f.source_id + ": " + f.reason);
        EXPECT_EQ(failed, std::vector<std::string>{});
    }

    auto accounts = open_accounts(dir);
    ASSERT_TRUE(accounts) << accounts.error();

    // Folders: the mapping reused what the destination had and created each missing level once.
    const auto destination_paths = paths_of(accounts->destination->folders());
    std::vector<std::string> paths;
    for (const auto& [path, ids] : destination_paths)
        paths.push_back(path + (ids.find(',') == std::string::npos ? "" : " (duplicated: " + ids + ")"));
    EXPECT_EQ(paths, (std::vector<std::string>{"Archive", "INBOX", "INBOX/Projects", "INBOX/Projects/2024",
                                               "Sent"}));
    const std::map<std::string, std::string> mapped_folder{{"inbox", "INBOX"},
                                                           {"sent", "Sent"},
                                                           {"projects", "INBOX/Projects"},
                                                           {"projects-2024", "INBOX/Projects/2024"},
                                                           {"archive", "Archive"}};
    std::map<std::string, std::string> path_of_id;
    for (const auto& [path, ids] : destination_paths)
        path_of_id[ids] = path;
    const auto path_of = [&](const std::string& folder) {
        const auto found = path_of_id.find(folder);
        return found == path_of_id.end() ? folder : found->second;
    };

    // Mail. A content is named by the first source message holding it, so that a failure names
    // messages, not digests.
    const auto source_messages = accounts->source->messages();
    const auto destination_messages = accounts->destination->messages();
    std::map<contracts::Bytes, std::string> content_name;
    std::map<contracts::Bytes, std::set<std::string>> paths_of_content;
    for (const auto& m : source_messages) {
        content_name.emplace(m.mime, m.id);
        for (const auto& f : m.folders)
            paths_of_content[m.mime].insert(mapped_folder.at(f));
    }
    const auto name_of = [&](const contracts::Bytes& mime) {
        const auto found = content_name.find(mime);
        return found == content_name.end() ? std::string("unknown bytes") : found->second;
    };
    std::map<std::string, const testing::PersistentMessage*> destination_by_id;
    for (const auto& d : destination_messages)
        destination_by_id[d.id] = &d;

    // Each source message at the copy its item records (of the newest run), with its bytes and
    // metadata, in its folders; where the destination keeps one message per content, in the folders
    // of every source message of its bytes.
    const auto targets = mail_targets(dir, want_runs.front());
    std::vector<std::string> wrong_messages;
    for (const auto& m : source_messages) {
        std::set<std::string> want_paths;
        for (const auto& f : m.folders)
            want_paths.insert(mapped_folder.at(f));
        if (one_per_content) want_paths = paths_of_content.at(m.mime);
        const auto target = targets.find(m.id);
        if (target == targets.end()) {
            wrong_messages.push_back(m.id + ": no copy recorded");
            continue;
        }
        const auto copy = destination_by_id.find(target->second);
        if (copy == destination_by_id.end()) {
            wrong_messages.push_back(m.id + ": its recorded copy " + target->second + " is missing");
            continue;
        }
        const auto& d = *copy->second;
        std::set<std::string> held;
        for (const auto& f : d.folders)
            held.insert(path_of(f));
        std::string wrong;
        if (d.mime != m.mime) wrong += " with the bytes of " + name_of(d.mime);
        if (d.meta != m.meta) wrong += " with other metadata";
        if (held != want_paths) wrong += " in " + joined(held) + " (want " + joined(want_paths) + ")";
        if (!wrong.empty()) wrong_messages.push_back(m.id + ": recorded copy " + d.id + wrong);
    }
    EXPECT_EQ(wrong_messages, std::vector<std::string>{});

    // Two items record one copy only for twins on a destination that keeps one message per content,
    // and there every twin records the one message of its bytes.
    std::map<std::string, std::set<std::string>> items_of_target;
    std::map<std::string, std::set<std::string>> targets_of_content;
    for (const auto& m : source_messages) {
        const auto target = targets.find(m.id);
        if (target == targets.end()) continue;
        items_of_target[target->second].insert(m.id);
        targets_of_content[name_of(m.mime)].insert(target->second);
    }
    std::vector<std::string> shared;
    for (const auto& [target, items] : items_of_target) {
        if (items.size() > 1 && !one_per_content) shared.push_back(target + " recorded for " + joined(items));
    }
    for (const auto& [content, copies] : targets_of_content) {
        if (copies.size() > 1 && one_per_content)
            shared.push_back("the twins of " + content + " record " + joined(copies));
    }
    EXPECT_EQ(shared, std::vector<std::string>{});

    // Each destination folder as its source folder: every message as often as the source holds it,
    // or once where the destination keeps one message per content.
    std::map<std::string, std::multiset<std::string>> want_in;
    std::map<std::string, std::multiset<std::string>> held_in;
    for (const auto& m : source_messages) {
        for (const auto& f : m.folders) {
            auto& names = want_in[mapped_folder.at(f)];
            if (!one_per_content || !names.contains(name_of(m.mime))) names.insert(name_of(m.mime));
        }
    }
    for (const auto& d : destination_messages) {
        if (unrecorded.contains("message:" + d.id)) continue;
        for (const auto& f : d.folders)
            held_in[path_of(f)].insert(name_of(d.mime));
    }
    EXPECT_EQ(testing::unlike_folders(want_in, held_in), std::vector<std::string>{});
    const auto extra = [&](std::string_view prefix) {
        return static_cast<std::size_t>(
            std::count_if(unrecorded.begin(), unrecorded.end(),
                          [&](const std::string& o) { return o.starts_with(prefix); }));
    };
    EXPECT_EQ(destination_messages.size(),
              (one_per_content ? content_name.size() : source_messages.size()) + extra("message:"));

    // Events, contacts and tasks: every one once, with identical text, in its destination
    // collection.
    const auto destination_entries = accounts->destination->entries();
    std::vector<std::string> wrong_entries;
    for (const auto& e : accounts->source->entries()) {
        const std::string_view into = e.kind == PersistentCollectionKind::Calendar      ? destination_calendar
                                      : e.kind == PersistentCollectionKind::AddressBook ? destination_book
                                                                                        : destination_tasks;
        const std::string want = "1 copy in " + std::string(into);
        std::string where;
        int copies = 0;
        for (const auto& d : destination_entries) {
            if (d.text != e.text || unrecorded.contains("entry:" + d.id)) continue;
            ++copies;
            where += (where.empty() ? "" : ",") + d.collection;
        }
        const std::string got = std::to_string(copies) + (copies == 1 ? " copy in " : " copies in ") + where;
        if (got != want) wrong_entries.push_back(e.id + ": " + got + " (want " + want + ")");
    }
    EXPECT_EQ(wrong_entries, std::vector<std::string>{});
    EXPECT_EQ(destination_entries.size(), accounts->source->entries().size() + extra("entry:"));
}

// The import answers of `dir`'s destination: found already present the ordinary way (in the target
// folder), and named as the one message of their bytes (one per content).
struct Answers {
    std::size_t already_present = 0;
    std::size_t one_per_content = 0;
};

Answers answers_naming_stored_objects(const std::filesystem::path& dir) {
    Answers counted;
    for (const auto& a : import_answers(dir)) {
        if (a.one_per_content)
            ++counted.one_per_content;
        else if (a.already_present)
            ++counted.already_present;
    }
    return counted;
}

// The contents of the source's messages.
std::set<contracts::Bytes> source_contents(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    EXPECT_TRUE(accounts) << accounts.error();
    std::set<contracts::Bytes> contents;
    if (!accounts) return contents;
    for (const auto& m : accounts->source->messages())
        contents.insert(m.mime);
    return contents;
}

// How many source messages have the bytes of another one stored before them: the imports that a
// destination keeping one message per content answers with a message it holds.
std::size_t twins_in_source(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    EXPECT_TRUE(accounts) << accounts.error();
    if (!accounts) return 0;
    return accounts->source->messages().size() - source_contents(dir).size();
}

// Of the contents that the first run copied (`copied_before`), how many have as the second run's
// first item of their bytes, in the order the engine takes items (by key), a message that arrived
// after the first run. That item is imported and hears of the first run's message; the first run's
// items of those bytes then find that copy taken by another item of the run and are imported too:
// each such content costs the second run one answer naming a held message more than its twins.
std::size_t receipts_passed_over(const std::filesystem::path& dir,
                                 const std::set<contracts::Bytes>& copied_before) {
    auto accounts = open_accounts(dir);
    EXPECT_TRUE(accounts) << accounts.error();
    if (!accounts) return 0;
    std::map<std::string, contracts::Bytes> mime_of;
    for (const auto& m : accounts->source->messages())
        mime_of[m.id] = m.mime;
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return 0;
    std::set<std::string> first_run_keys;
    std::set<contracts::Bytes> seen;
    std::size_t passed_over = 0;
    auto read = [&](migration::journal::Locked& locked) -> migration::journal::Result<void> {
        auto statement =
            locked.connection.prepare("SELECT run,key,source FROM items WHERE kind='mail' ORDER BY run,key");
        while (statement && statement->step().value_or(false)) {
            const std::string key = *statement->text(1);
            if (statement->int64(0).value_or(0) == 1) {
                first_run_keys.insert(key);
                continue;
            }
            auto source = json::from_text<contracts::RemoteRef>(*statement->text(2));
            const auto mime = source ? mime_of.find(source->remote_id) : mime_of.end();
            EXPECT_NE(mime, mime_of.end()) << "an item of no source message: " << key;
            if (mime == mime_of.end() || !seen.insert(mime->second).second) continue;
            if (copied_before.contains(mime->second) && !first_run_keys.contains(key)) ++passed_over;
        }
        EXPECT_TRUE(statement);
        return {};
    };
    (void)(*journal)->with_connection(read);
    return passed_over;
}

TEST(MigrationCrash, RunKilledAtRandomPointsEndsWithEverySourceItemCopiedOnce) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(seed_accounts(dir.path()));
    Kills kills;
    ASSERT_NO_FATAL_FAILURE(migrate_with_kills(dir.path(), first_run_kills, kills));
    // Every import the destination stored ended up recorded: the one after the kill was answered
    // "already present" and adopted.
    EXPECT_EQ(unrecorded_imports(dir.path()), std::set<std::string>{});
    // Only a kill between an import and its record may make the engine ask again for an item the
    // destination holds; one that asks again after any other restart is a duplicate the
    // destination merely hid.
    EXPECT_LE(answers_naming_stored_objects(dir.path()).already_present, kills.between_import_and_record);
    expect_every_item_copied(dir.path(), {}, false);
}

TEST(MigrationCrash, AgainstADestinationStoringDuplicatesOnlyUnrecordedImportsAreCopiedTwice) {
    TempDir dir;
    choose_destination(dir.path(), Destination::StoresDuplicates);
    ASSERT_NO_FATAL_FAILURE(seed_accounts(dir.path()));
    Kills kills;
    ASSERT_NO_FATAL_FAILURE(migrate_with_kills(dir.path(), first_run_kills, kills));
    // The extra copies are exactly the imports each caught by a kill before its record.
    const auto unrecorded = unrecorded_imports(dir.path());
    EXPECT_EQ(unrecorded.size(), kills.between_import_and_record);
    EXPECT_EQ(answers_naming_stored_objects(dir.path()).already_present, 0U);
    expect_every_item_copied(dir.path(), unrecorded, false);
}

// The destination keeps one message per content and says so: twins record its one message, each
// verified against it.
TEST(MigrationCrash, AgainstADestinationKeepingOneMessagePerContentTwinsShareItsMessage) {
    TempDir dir;
    choose_destination(dir.path(), Destination::OnePerContent);
    ASSERT_NO_FATAL_FAILURE(seed_accounts(dir.path()));
    Kills kills;
    ASSERT_NO_FATAL_FAILURE(migrate_with_kills(dir.path(), first_run_kills, kills));
    EXPECT_EQ(unrecorded_imports(dir.path()), std::set<std::string>{});
    // A twin's import names the message of its bytes once, and only a kill that may make the child
    // ask again for an item adds an answer more: a child that imports an item again without one
    // exceeds the bound.
    const auto answers = answers_naming_stored_objects(dir.path());
    EXPECT_LE(answers.already_present, kills.between_import_and_record);
    EXPECT_GE(answers.one_per_content, twins_in_source(dir.path()));
    EXPECT_LE(answers.one_per_content, twins_in_source(dir.path()) + kills.may_ask_again);
    expect_every_item_copied(dir.path(), {}, true);
}

// After a first run copied everything, twins of copied messages arrive; a second run of the same two
// accounts, killed again and again, copies each of them as a message of its own, never taking the
// first run's copy of another source message for its own.
TEST(MigrationCrashSecondRun, TwinsArrivingAfterAFirstRunGetCopiesOfTheirOwn) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(seed_accounts(dir.path()));
    ASSERT_NO_FATAL_FAILURE(first_run_then_late_messages(dir.path()));
    Kills kills;
    ASSERT_NO_FATAL_FAILURE(migrate_with_kills(dir.path(), second_run_kills, kills));
    EXPECT_EQ(unrecorded_imports(dir.path()), std::set<std::string>{});
    EXPECT_LE(answers_naming_stored_objects(dir.path()).already_present, kills.between_import_and_record);
    expect_every_item_copied(dir.path(), {}, false, 2);
}

// The same against a destination that keeps one message per content: the twins that arrived record
// the one message of their bytes, which gains their folders.
TEST(MigrationCrashSecondRun, AgainstOneMessagePerContentTwinsArrivingLaterShareItsMessage) {
    TempDir dir;
    choose_destination(dir.path(), Destination::OnePerContent);
    ASSERT_NO_FATAL_FAILURE(seed_accounts(dir.path()));
    const std::size_t first_twins = twins_in_source(dir.path());
    const auto copied_before = source_contents(dir.path());
    ASSERT_NO_FATAL_FAILURE(first_run_then_late_messages(dir.path()));
    Kills kills;
    ASSERT_NO_FATAL_FAILURE(migrate_with_kills(dir.path(), second_run_kills, kills));
    EXPECT_EQ(unrecorded_imports(dir.path()), std::set<std::string>{});
    // Each run imports every twin but the one that takes the run's copy of their bytes (a second
    // item never takes the receipt another item of its run took), and where a message that arrived
    // later comes first, the first run's items of its bytes as well; only a kill that may make the
    // child ask again for an item adds one more.
    const auto answers = answers_naming_stored_objects(dir.path());
    const std::size_t named_held =
        first_twins + twins_in_source(dir.path()) + receipts_passed_over(dir.path(), copied_before);
    EXPECT_LE(answers.already_present, kills.between_import_and_record);
    EXPECT_GE(answers.one_per_content, named_held);
    EXPECT_LE(answers.one_per_content, named_held + kills.may_ask_again);
    expect_every_item_copied(dir.path(), {}, true, 2);
}

}  // namespace
}  // namespace quorvane::migration_crash
