// Crash tests of the transfer journals: a child process (this test binary run again with a filter
// that selects only the child's test) moves two Local Folders messages, or two appointments, through the
// journal's steps and is killed with SIGKILL after a chosen step. The store opened again resumes from the
// journal: no message reaches the destination twice, and until the journal records an item as verified its
// source message cannot be deleted.
//
// The run here is a stand-in for the transfer engine that follows the journal the way it must. The
// destination is a fake: a folder of files that, like a server's import, answers the copy it already
// holds when the same bytes come again (the duplicate check that covers a kill between the import and
// its checkpoint).

#include <quorvane/store/event_transfers.hpp>
#include <quorvane/store/transfers.hpp>

#include <quorvane/testing/crash_child.hpp>
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace quorvane::store {
namespace {

using transfers::TransferItemStep;

constexpr const char* point_variable = "QUORVANE_TRANSFER_CRASH_POINT";
constexpr const char* profile_variable = "QUORVANE_TRANSFER_CRASH_PROFILE";
constexpr const char* signal_variable = "QUORVANE_TRANSFER_CRASH_FD";
constexpr std::int64_t crash_job = 7;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fake destination's folder beside the profile folder.
std::filesystem::path destination_of(const std::filesystem::path& profile) {
    return profile.parent_path() / "destination";
}

// Every message the destination holds, by its remote id.
std::map<std::string, std::string> destination_messages(const std::filesystem::path& profile) {
    std::map<std::string, std::string> held;
    if (!std::filesystem::exists(destination_of(profile))) return held;
    for (const auto& entry : std::filesystem::directory_iterator(destination_of(profile)))
        held[entry.path().filename().string()] = read_file(entry.path());
    return held;
}

// Import requests the fake destination has served, one line each.
std::filesystem::path import_log_of(const std::filesystem::path& profile) {
    return profile.parent_path() / "imports.log";
}

// An import into the fake destination: the copy it already holds of the same bytes, else a new one.
std::string import_at_destination(const std::filesystem::path& profile, const std::string& mime) {
    std::ofstream(import_log_of(profile), std::ios::app) << "import\n";
    const auto held = destination_messages(profile);
    for (const auto& [remote_id, bytes] : held) {
        if (bytes == mime) return remote_id;
    }
    std::filesystem::create_directories(destination_of(profile));
    const std::string remote_id = "M-" + std::to_string(held.size() + 1);
    const auto temporary = destination_of(profile) / ".incoming";
    std::ofstream(temporary, std::ios::binary) << mime;
    std::filesystem::rename(temporary, destination_of(profile) / remote_id);
    return remote_id;
}

// Stops the run: in the child at its kill point, in the parent on a failure.
using Reached = std::function<void(std::string_view point)>;
using Fail = std::function<void(const std::string& what)>;

template <class T>
bool ok(const std::expected<T, StoreError>& result, const Fail& fail, std::string_view what) {
    if (result) return true;
    fail(std::string(what) + ": " + result.error().diagnostic());
    return false;
}

// The runs' common signature.
using Run = void (*)(const Store&, const std::filesystem::path&, const Reached&, const Fail&);

// A child test's body: the profile the parent prepared, run until the chosen point, where it waits for the
// kill; any failure on the way aborts.
void run_child_to_the_point(Run run) {
    const char* point = std::getenv(point_variable);
    const char* profile = std::getenv(profile_variable);
    const char* fd = std::getenv(signal_variable);
    ASSERT_TRUE(point && profile && fd);
    auto store = Store::open(profile);
    if (!store) std::abort();
    const int signal_fd = std::atoi(fd);
    run(
        *store, profile,
        [&](std::string_view reached) {
            if (reached == point) quorvane::testing::wait_for_the_kill(signal_fd);
        },
        [](const std::string&) { std::abort(); });
}

// The run: each unsettled item from the step the journal recorded to done, recording every step.
void run_transfer(const Store& store, const std::filesystem::path& profile, const Reached& reached,
                  const Fail& fail) {
    const auto job = testing::id(crash_job);
    if (!ok(transfers::start_transfer_run(store, job), fail, "start")) return;
    reached("started");
    auto items = transfers::transfer_items(store, job);
    if (!ok(items, fail, "journal")) return;
    for (const auto& item : *items) {
        if (item.failed || item.skipped) continue;
        auto step = item.step;
        if (step == TransferItemStep::done) continue;
        if (!ok(transfers::begin_transfer_attempt(store, job, item.seq), fail, "attempt")) return;
        reached("attempt");
        const std::string mime = testing::source_mime(static_cast<int>(item.seq) + 1);
        if (step == TransferItemStep::pending) {
            if (!ok(transfers::stage_transfer_item(store, job, item.seq, mime), fail, "stage")) return;
            reached("staged");
            step = TransferItemStep::staged;
        }
        std::optional<std::string> receipt =
            item.target ? std::optional(item.target->remote_id) : std::nullopt;
        if (step == TransferItemStep::staged) {
            receipt = import_at_destination(profile, mime);
            reached("imported_at_destination");
            const contracts::RemoteRef destination{testing::id(testing::destination_account), *receipt, "r1"};
            if (!ok(transfers::checkpoint_transfer_item(store, job, item.seq, step,
                                                        TransferItemStep::imported, destination),
                    fail, "imported"))
                return;
            reached("imported");
            step = TransferItemStep::imported;
        }
        if (step == TransferItemStep::imported) {
            if (destination_messages(profile)[*receipt] != mime) return fail("the destination copy differs");
            if (!ok(transfers::checkpoint_transfer_item(store, job, item.seq, step,
                                                        TransferItemStep::verified, std::nullopt),
                    fail, "verified"))
                return;
            reached("verified");
            step = TransferItemStep::verified;
        }
        if (step == TransferItemStep::verified) {
            // A source deleted before the kill is gone already.
            auto deleted = messages::delete_verified_transfer_source(store, job, item.seq, {});
            if (!deleted && !deleted.error().is<StoreError::NotFound>())
                return fail(deleted.error().diagnostic());
            reached("source_removed");
            if (!ok(transfers::checkpoint_transfer_item(store, job, item.seq, step,
                                                        TransferItemStep::source_deleted, std::nullopt),
                    fail, "source_deleted"))
                return;
            reached("source_deleted");
            step = TransferItemStep::source_deleted;
        }
        if (!ok(transfers::checkpoint_transfer_item(store, job, item.seq, step, TransferItemStep::done,
                                                    std::nullopt),
                fail, "done"))
            return;
        reached("done");
    }
    if (!ok(transfers::finish_transfer_run(store, job), fail, "finish")) return;
    reached("finished");
}

TEST(TransferCrashChild, DISABLED_RunToThePoint) {
    run_child_to_the_point(run_transfer);
}

TEST(TransferCrash, AKilledMoveResumesWithoutASecondCopyAndKeepsUnverifiedSources) {
    const char* const points[] = {"started",  "attempt",  "staged",         "imported_at_destination",
                                  "imported", "verified", "source_removed", "source_deleted",
                                  "done",     "finished"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        testing::ProfileStore profile;
        testing::seed_transfer_accounts(profile, "local");
        const auto first = testing::cache_source_message(profile.store(), 1, crash_job);
        const auto second = testing::cache_source_message(profile.store(), 2, crash_job);
        testing::add_transfer_job(
            profile, crash_job, "MoveMessages", "queued",
            testing::plan_into("archive", {testing::plan_source(first, 1), testing::plan_source(second, 2)}));
        {
            quorvane::testing::CrashChild child("TransferCrashChild.DISABLED_RunToThePoint",
                                                {point_variable, profile_variable, signal_variable}, point,
                                                profile.profile_dir());
            ASSERT_TRUE(child.reached());
            EXPECT_TRUE(child.kill());
        }
        auto reopened = Store::open(profile.profile_dir());
        ASSERT_TRUE(reopened) << reopened.error().diagnostic();
        const Store& store = *reopened;

        // Until its copy is verified, an item's source stays and cannot be deleted.
        auto items = transfers::transfer_items(store, testing::id(crash_job));
        ASSERT_TRUE(items) << items.error().diagnostic();
        for (const auto& item : *items) {
            if (item.step >= TransferItemStep::verified) continue;
            EXPECT_EQ(profile.rows("SELECT count(*) FROM messages WHERE id=" +
                                   std::to_string(item.source.id.value())),
                      "1");
            auto deleted =
                messages::delete_verified_transfer_source(store, testing::id(crash_job), item.seq, {});
            ASSERT_FALSE(deleted);
            EXPECT_EQ(deleted.error().diagnostic(),
                      "Conflict(\"Source deletion requires an active verified move\")");
        }

        run_transfer(
            store, profile.profile_dir(), [](std::string_view) {},
            [](const std::string& what) { ADD_FAILURE() << what; });
        EXPECT_EQ(destination_messages(profile.profile_dir()),
                  (std::map<std::string, std::string>{{"M-1", testing::source_mime(1)},
                                                      {"M-2", testing::source_mime(2)}}));
        // The run asks for an import again only for the item whose import had no checkpoint yet.
        const std::string point_text = point;
        EXPECT_EQ(
            read_file(import_log_of(profile.profile_dir())).size() / std::string_view("import\n").size(),
            point_text == "imported_at_destination" ? 3u : 2u);
        EXPECT_EQ(
            profile.rows("SELECT seq,state,fingerprint IS NULL,target_remote_id FROM job_items ORDER BY seq"),
            "0|done|1|M-1\n1|done|1|M-2");
        EXPECT_EQ(profile.rows("SELECT state,done,failed,skipped,error FROM jobs"), "done|2|0|0|NULL");
        EXPECT_EQ(profile.rows("SELECT count(*) FROM messages"), "0");
        EXPECT_EQ(profile.rows("SELECT group_concat(refcount) FROM blobs"), "0,0");
    }
}

// The appointments: events 300 and 301 of calendar 30 (account 1) whose server copies are files of a
// fake source server beside the profile, moved into calendar 40 of account 2.
std::string appointment_text(std::size_t index) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u" + std::to_string(index) +
           "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::filesystem::path source_server_of(const std::filesystem::path& profile) {
    return profile.parent_path() / "source";
}

void seed_appointment_move(const testing::ProfileStore& profile) {
    profile.add_account(1, "gmail");
    profile.add_account(2, "vantrel");
    profile.exec(
        "INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES(30,1,'Home','#000','cal-src'),"
        "(40,2,'Work','#fff','cal-dest')");
    contracts::EventTransferPlan plan{
        .version = 1,
        .target = contracts::Calendar{.id = testing::id(40),
                                      .account_id = testing::id(2),
                                      .name = "Work",
                                      .colour = "#fff",
                                      .remote = {testing::id(2), "cal-dest", std::nullopt}},
        .sources = {}};
    std::string sql;
    std::filesystem::create_directories(source_server_of(profile.profile_dir()));
    for (std::size_t index = 0; index < 2; ++index) {
        const std::string text = appointment_text(index);
        std::ofstream(source_server_of(profile.profile_dir()) / ("e" + std::to_string(index)),
                      std::ios::binary)
            << text;
        auto stored = blobs::put_blob(profile.store(), text);  // the event row's reference
        auto staged = blobs::put_blob(profile.store(), text);  // the item's staged copy
        ASSERT_TRUE(stored && staged);
        const auto event = 300 + static_cast<std::int64_t>(index);
        plan.sources.push_back(contracts::EventTransferItem{
            .source = contracts::Event{.id = testing::id(event),
                                       .calendar_id = testing::id(30),
                                       .remote = {testing::id(1), "e" + std::to_string(index), std::nullopt},
                                       .uid = "u" + std::to_string(index),
                                       .ical_blob_ref = *stored}});
        const std::string hash = "X'" + stored->hex() + "'";
        sql += "INSERT INTO events(id,calendar_id,uid,remote_id,ical_blob_hash,start_utc,end_utc) VALUES(" +
               std::to_string(event) + ",30,'u" + std::to_string(index) + "','e" + std::to_string(index) +
               "'," + hash +
               ",0,1);INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) VALUES(" +
               std::to_string(crash_job) + "," + std::to_string(index) + ",'event'," + std::to_string(event) +
               "," + hash + ",'staged');";
    }
    profile.exec(
        "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,created_at,updated_at) VALUES(" +
        std::to_string(crash_job) + ",'\"MoveEvents\"','{}','{}','" + records::to_json(plan) +
        "','queued',0,0);" + sql);
}

// The calendar transfer engine's part, as a stand-in: each unfinished item from its recorded step.
void run_event_transfer(const Store& store, const std::filesystem::path& profile, const Reached& reached,
                        const Fail& fail) {
    using contracts::TransferStep;
    const auto job = testing::id(crash_job);
    if (!ok(event_transfers::start_event_transfer(store, job), fail, "start")) return;
    reached("started");
    auto plan = event_transfers::event_transfer_plan(store, job);
    if (!ok(plan, fail, "plan")) return;
    for (std::size_t index = 0; index < plan->sources.size(); ++index) {
        const auto& item = plan->sources[index];
        if (item.error || item.step == TransferStep::done || item.step == TransferStep::skipped) continue;
        auto step = item.step;
        const std::string text = appointment_text(index);
        std::optional<std::string> receipt =
            item.target ? std::optional(item.target->remote_id) : std::nullopt;
        auto checkpoint = [&](TransferStep to, std::optional<contracts::RemoteRef> with) {
            const bool done =
                ok(event_transfers::checkpoint_event_transfer(store, job, index, step, to, with), fail,
                   "checkpoint");
            step = to;
            return done;
        };
        if (step == TransferStep::staged) {
            receipt = import_at_destination(profile, text);
            reached("imported_at_destination");
            if (!checkpoint(TransferStep::imported, contracts::RemoteRef{testing::id(2), *receipt, "v1"}))
                return;
            reached("imported");
        }
        if (step == TransferStep::imported) {
            if (destination_messages(profile)[*receipt] != text) return fail("the destination copy differs");
            if (!checkpoint(TransferStep::verified, std::nullopt)) return;
            reached("verified");
        }
        if (step == TransferStep::verified) {
            // Deleted at the server before the kill, it is simply gone.
            std::filesystem::remove(source_server_of(profile) / item.source.remote.remote_id);
            reached("source_removed");
            if (!checkpoint(TransferStep::source_deleted, std::nullopt)) return;
            reached("source_deleted");
        }
        if (!checkpoint(TransferStep::done, std::nullopt)) return;
        reached("done");
    }
    auto settled = event_transfers::settle_event_transfer(store, job);
    if (!ok(settled, fail, "settle")) return;
    if (!*settled) return fail("the job is not settled");
    reached("finished");
}

TEST(AppointmentTransferCrashChild, DISABLED_RunToThePoint) {
    run_child_to_the_point(run_event_transfer);
}

TEST(TransferCrash, AKilledAppointmentMoveResumesWithoutASecondCopyAndKeepsUnverifiedSources) {
    using contracts::TransferStep;
    const char* const points[] = {"started",        "imported_at_destination", "imported", "verified",
                                  "source_removed", "source_deleted",          "done",     "finished"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        testing::ProfileStore profile;
        seed_appointment_move(profile);
        {
            quorvane::testing::CrashChild child("AppointmentTransferCrashChild.DISABLED_RunToThePoint",
                                                {point_variable, profile_variable, signal_variable}, point,
                                                profile.profile_dir());
            ASSERT_TRUE(child.reached());
            EXPECT_TRUE(child.kill());
        }
        auto reopened = Store::open(profile.profile_dir());
        ASSERT_TRUE(reopened) << reopened.error().diagnostic();
        const Store& store = *reopened;

        // Until its copy is verified, an item's source stays at the server and in the cache, and the
        // journal refuses to record its deletion.
        auto plan = event_transfers::event_transfer_plan(store, testing::id(crash_job));
        ASSERT_TRUE(plan) << plan.error().diagnostic();
        for (std::size_t index = 0; index < plan->sources.size(); ++index) {
            const auto& item = plan->sources[index];
            if (item.step >= TransferStep::verified) continue;
            EXPECT_TRUE(std::filesystem::exists(source_server_of(profile.profile_dir()) /
                                                item.source.remote.remote_id));
            EXPECT_EQ(profile.rows("SELECT count(*) FROM events WHERE id=" +
                                   std::to_string(item.source.id.value())),
                      "1");
            EXPECT_EQ(testing::outcome(event_transfers::checkpoint_event_transfer(
                          store, testing::id(crash_job), index, TransferStep::verified,
                          TransferStep::source_deleted, std::nullopt)),
                      "Conflict(\"Calendar transfer changed\")");
        }

        run_event_transfer(
            store, profile.profile_dir(), [](std::string_view) {},
            [](const std::string& what) { ADD_FAILURE() << what; });
        EXPECT_EQ(
            destination_messages(profile.profile_dir()),
            (std::map<std::string, std::string>{{"M-1", appointment_text(0)}, {"M-2", appointment_text(1)}}));
        const std::string point_text = point;
        EXPECT_EQ(
            read_file(import_log_of(profile.profile_dir())).size() / std::string_view("import\n").size(),
            point_text == "imported_at_destination" ? 3u : 2u);
        EXPECT_TRUE(std::filesystem::is_empty(source_server_of(profile.profile_dir())));
        EXPECT_EQ(
            profile.rows("SELECT seq,state,fingerprint IS NULL,target_remote_id FROM job_items ORDER BY seq"),
            "0|done|1|M-1\n1|done|1|M-2");
        EXPECT_EQ(profile.rows("SELECT state,done,failed,skipped,error FROM jobs"), "done|2|0|0|NULL");
        EXPECT_EQ(profile.rows("SELECT count(*) FROM events"), "0");
        EXPECT_EQ(profile.rows("SELECT group_concat(refcount) FROM blobs"), "0,0");
    }
}

}  // namespace
}  // namespace quorvane::store
