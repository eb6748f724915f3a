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
// allowed are exactly those unrecorded imports.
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
#include "quorvane/testing/build_path.hpp"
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
constexpr int kill_rounds = 40;
constexpr std::uint64_t most_commits = 20;
constexpr int fewest_timed_kills_during_work = 5;
constexpr int fewest_timed_kills_changing_destination = 2;
// How long a child may take to report its journal open before the test gives up on it.
constexpr auto longest_wait = std::chrono::seconds(120);

using quorvane::testing::TempDir;
using Clock = std::chrono::steady_clock;

// A running child: its process and the read end of its standard output.
struct Child {
    pid_t pid = -1;
    int output = -1;
    Clock::time_point spawned;
};

Child spawn_child(const std::filesystem::path& dir, std::uint64_t crash_after_commits = 0) {
    std::string program = quorvane::testing::beside_executable(QUORVANE_CRASH_CHILD).string();
    std::string argument = dir.string();
    std::string option = "--crash-after";
    std::string count = std::to_string(crash_after_commits);
    char* argv[] = {program.data(), argument.data(), crash_after_commits ? option.data() : nullptr,
                    count.data(), nullptr};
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

// The objects the journal names as its items' destinations ("message:<id>", "entry:<id>"), and
// every import answer of the destination. Read while no child runs.
std::set<std::string> recorded_targets(const std::filesystem::path& dir) {
    std::set<std::string> recorded;
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return {};
    auto read = [&](migration::journal::Locked& locked) -> migration::journal::Result<void> {
        auto statement = locked.connection.prepare("SELECT kind,target FROM items WHERE target IS NOT NULL");
        while (statement && statement->step().value_or(false)) {
            auto target = json::from_text<contracts::RemoteRef>(*statement->text(1));
            EXPECT_TRUE(target);
            if (!target) continue;
            recorded.insert((*statement->text(0) == "mail" ? "message:" : "entry:") + target->remote_id);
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
    const auto recorded = recorded_targets(dir);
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
    // record of it: after the kill, the newest answer names an object the journal does not.
    std::size_t between_import_and_record = 0;
    std::size_t answers_checked = 0;  // import answers already looked at after earlier kills
};

void seed_accounts(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    ASSERT_TRUE(accounts) << accounts.error();
    auto seeded = seed(*accounts);
    ASSERT_TRUE(seeded) << seeded.error();
}

// Runs the child in `dir` to its end, or until the destination kills it after `crash_after_commits`
// writes: how long it worked from opening the journal until then.
void run_child_to_end(const std::filesystem::path& dir, Clock::duration& worked,
                      std::uint64_t crash_after_commits = 0) {
    Child child = spawn_child(dir, crash_after_commits);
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

// Seeds the accounts in `dir`, kills the migrating child again and again, then lets it finish.
void migrate_with_kills(const std::filesystem::path& dir, Kills& kills) {
    // How long this build's first child works before the destination's first write, in a
    // directory of its own with the same destination.
    Clock::duration previous_work{};
    {
        TempDir measured;
        if (std::filesystem::exists(dir / stores_duplicates_marker))
            std::ofstream(measured.path() / stores_duplicates_marker);
        ASSERT_NO_FATAL_FAILURE(seed_accounts(measured.path()));
        ASSERT_NO_FATAL_FAILURE(run_child_to_end(measured.path(), previous_work, 1));
        std::cout << "a first child works " << in_ms(previous_work)
                  << " ms from opening its journal to the destination's first write" << std::endl;
    }
    ASSERT_NO_FATAL_FAILURE(seed_accounts(dir));

    const std::uint64_t seed_value = pick_seed();
    std::cout << "kill points from seed " << seed_value << " (QUORVANE_CRASH_SEED=" << seed_value
              << " replays them)" << std::endl;
    ::testing::Test::RecordProperty("crash_seed", std::to_string(seed_value));
    std::mt19937_64 prng(seed_value);
    std::uniform_real_distribution<double> share_of_work(0.0, 1.0);
    std::uniform_int_distribution<std::uint64_t> commits(1, most_commits);

    std::string progress_before = journal_progress(dir);
    std::size_t folders_before = 0;
    for (int round = 0; round < kill_rounds; ++round) {
        SCOPED_TRACE("kill round " + std::to_string(round));
        const bool timed = round % 2 == 0;
        const double share = timed ? share_of_work(prng) : 0.0;
        Child child = spawn_child(dir, timed ? 0 : commits(prng));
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
        // The engine imports one item at a time and records each answer before anything else, so
        // of the answers given since the last kill at most one, the newest, can lack its record.
        const auto recorded = recorded_targets(dir);
        const auto answers = import_answers(dir);
        const std::string progress = journal_progress(dir);
        std::size_t folders = 0;
        if (auto accounts = open_accounts(dir)) folders = accounts->destination->folders().size();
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
        std::size_t unrecorded = 0;
        for (std::size_t i = kills.answers_checked; i < answers.size(); ++i) {
            if (recorded.contains(answers[i].object)) continue;
            ++unrecorded;
            EXPECT_EQ(i + 1, answers.size()) << answers[i].object << " was left unrecorded by a later import";
        }
        ASSERT_LE(unrecorded, 1U);
        kills.between_import_and_record += unrecorded;
        kills.answers_checked = answers.size();
    }

    std::cout << "kills: " << kills.timed << " timed (" << kills.timed_during_work
              << " after the child opened its journal, " << kills.timed_changing_journal
              << " changing the journal, " << kills.timed_changing_destination
              << " changing the destination), " << kills.by_destination << " by the destination, "
              << kills.between_import_and_record << " between an import and its record" << std::endl;

    Clock::duration last_work{};
    ASSERT_NO_FATAL_FAILURE(run_child_to_end(dir, last_work));
}

// The finished run, and every source item at the destination: once in the folders or collection
// it belongs in, plus the copies left by kills between an import and its record (`unrecorded`).
void expect_every_item_copied(const std::filesystem::path& dir, const std::set<std::string>& unrecorded) {
    // The journal: one run, finished, every item verified and none failed.
    rt::Runtime runtime(2, 2);
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    ASSERT_TRUE(journal) << journal.error().message();
    auto runs = runtime.block_on(migration::journal::recent_runs(*journal));
    ASSERT_TRUE(runs) << runs.error().message();
    ASSERT_EQ(*runs, std::vector<std::string>{"1"});
    auto view = runtime.block_on(migration::journal::run_view(*journal, "1"));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->state, "completed");
    EXPECT_EQ(view->phase, "finished");
    EXPECT_EQ(view->counts.total, seeded_items());
    EXPECT_EQ(view->counts.verified, seeded_items());
    EXPECT_EQ(view->counts.failed, 0U);
    auto failures = runtime.block_on(migration::journal::failed_items(*journal, "1"));
    ASSERT_TRUE(failures) << failures.error().message();
    EXPECT_EQ(*failures, std::vector<migration::model::Failure>{});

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

    // Mail: every source message once at the destination, byte for byte, with its metadata and in
    // the folders matching its source folders.
    // Each list names only the items that came out wrong, so a failure shows exactly those.
    const auto destination_messages = accounts->destination->messages();
    std::vector<std::string> wrong_messages;
    for (const auto& m : accounts->source->messages()) {
        std::string folders;
        for (const auto& f : m.folders)
            folders += (folders.empty() ? "" : ",") + mapped_folder.at(f);
        const std::string want = "1 copy in " + folders + ", same metadata";
        int copies = 0;
        std::string found;
        for (const auto& d : destination_messages) {
            if (d.mime != m.mime || unrecorded.contains("message:" + d.id)) continue;
            ++copies;
            std::vector<std::string> held;
            for (const auto& f : d.folders)
                held.push_back(path_of_id.count(f) ? path_of_id[f] : f);
            // The order of entering folders may differ; compare as the source lists them.
            std::string in;
            for (const auto& f : m.folders) {
                if (std::find(held.begin(), held.end(), mapped_folder.at(f)) != held.end())
                    in += (in.empty() ? "" : ",") + mapped_folder.at(f);
            }
            if (held.size() != m.folders.size())
                in += " and " + std::to_string(held.size()) + " folders in all";
            found = in + (d.meta == m.meta ? ", same metadata" : ", other metadata");
        }
        const std::string got = std::to_string(copies) + (copies == 1 ? " copy in " : " copies in ") + found;
        if (got != want) wrong_messages.push_back(m.id + ": " + got + " (want " + want + ")");
    }
    EXPECT_EQ(wrong_messages, std::vector<std::string>{});
    const auto extra = [&](std::string_view prefix) {
        return static_cast<std::size_t>(
            std::count_if(unrecorded.begin(), unrecorded.end(),
                          [&](const std::string& o) { return o.starts_with(prefix); }));
    };
    EXPECT_EQ(destination_messages.size(), accounts->source->messages().size() + extra("message:"));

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

// Both kinds of kill happened, and some landed between an import and its record: otherwise the
// checks below prove nothing about resuming there.
void expect_both_kinds_of_kill(const Kills& kills) {
    EXPECT_GT(kills.timed, 0);
    EXPECT_GE(kills.timed_during_work, fewest_timed_kills_during_work);
    EXPECT_GE(kills.timed_changing_destination, fewest_timed_kills_changing_destination);
    EXPECT_GT(kills.by_destination, 0);
    EXPECT_GT(kills.between_import_and_record, 0U);
}

std::size_t already_present_answers(const std::filesystem::path& dir) {
    auto accounts = open_accounts(dir);
    EXPECT_TRUE(accounts) << accounts.error();
    if (!accounts) return 0;
    const auto answers = accounts->destination->imports();
    return static_cast<std::size_t>(
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.already_present; }));
}

TEST(MigrationCrash, RunKilledAtRandomPointsEndsWithEverySourceItemCopiedOnce) {
    TempDir dir;
    Kills kills;
    ASSERT_NO_FATAL_FAILURE(migrate_with_kills(dir.path(), kills));
    expect_both_kinds_of_kill(kills);
    // Every import the destination stored ended up recorded: the one after the kill was answered
    // "already present" and adopted.
    EXPECT_EQ(unrecorded_imports(dir.path()), std::set<std::string>{});
    // Only a kill between an import and its record may make the engine ask again for an item the
    // destination holds; one that asks again after any other restart is a duplicate the
    // destination merely hid.
    EXPECT_LE(already_present_answers(dir.path()), kills.between_import_and_record);
    expect_every_item_copied(dir.path(), {});
}

TEST(MigrationCrash, AgainstADestinationStoringDuplicatesOnlyUnrecordedImportsAreCopiedTwice) {
    TempDir dir;
    { std::ofstream marker(dir.path() / stores_duplicates_marker); }
    Kills kills;
    ASSERT_NO_FATAL_FAILURE(migrate_with_kills(dir.path(), kills));
    expect_both_kinds_of_kill(kills);
    // The extra copies are exactly the imports each caught by a kill before its record.
    const auto unrecorded = unrecorded_imports(dir.path());
    EXPECT_EQ(unrecorded.size(), kills.between_import_and_record);
    EXPECT_EQ(already_present_answers(dir.path()), 0U);
    expect_every_item_copied(dir.path(), unrecorded);
}

}  // namespace
}  // namespace quorvane::migration_crash
