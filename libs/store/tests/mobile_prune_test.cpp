// Pruning the device mail cache by the account's mail period, and remembering bodies too large to
// prefetch. The crash test kills a pruning process (SIGKILL in a child, as the store's other crash
// tests do) between batches and inside one, and checks that pruning then goes on to the same end.

#include <quorvane/store/mobile_cache.hpp>

#include <quorvane/sqlite/transaction.hpp>

#include <quorvane/testing/crash_child.hpp>
#include "mail_sync_fixture.hpp"
#include "statements_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using testing::id;
using testing::show_changes;

std::string show_outcome(const std::expected<mobile_cache::PruneOutcome, StoreError>& outcome) {
    if (!outcome) return outcome.error().diagnostic();
    return (outcome->next ? outcome->next->to_string() : "-") + "/" + std::to_string(outcome->pruned);
}

// An account whose Inbox holds `count` messages r0001... received a minute apart, with the device
// policy on and the account without a period row (30 days, generation 0).
class PruneWorld : public testing::MailWorld {
  public:
    explicit PruneWorld(int count) {
        remote::FolderDelta delta;
        for (int i = 1; i <= count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "r%04d", i);
            delta.envelopes.push_back(envelope(name, "INBOX", "Subject " + std::string(name), i));
        }
        EXPECT_EQ(apply({entry(inbox_, std::nullopt, "t1", delta)}), "ok");
        exec("INSERT INTO mobile_device_policy VALUES(1,1073741824)");
    }

    // A snapshot whose cutoff is `minute` minutes after the first message's whole second, plus `nanos`.
    [[nodiscard]] mobile_cache::MobileMailPeriod period(int minute, std::uint32_t nanos = 0) const {
        return mobile_cache::MobileMailPeriod{
            .cutoff = *text::Instant::from_unix(1'700'000'000 + 60 * minute, nanos),
            .mail_days = 30,
            .account_id = account_,
            .generation = 0};
    }

    // Runs batches from the start until none is left; the number of calls.
    int prune_all(const mobile_cache::MobileMailPeriod& snapshot) const {
        std::optional<contracts::LocalId> after;
        for (int calls = 1;; ++calls) {
            auto outcome = mobile_cache::prune_mobile_mail(store_, snapshot, after);
            EXPECT_TRUE(outcome) << outcome.error().diagnostic();
            if (!outcome || !outcome->next) return calls;
            after = outcome->next;
        }
    }

    // "messages|index entries|threads|inbox total" of the store.
    [[nodiscard]] std::string remains() const {
        return query(
            "SELECT (SELECT count(*) FROM messages),(SELECT count(*) FROM messages_fts_map),"
            "(SELECT count(*) FROM threads),(SELECT total_count FROM folders WHERE remote_id='INBOX')");
    }
};

class MobileMailPruning : public ::testing::Test {};

TEST_F(MobileMailPruning, GoesThroughTheCandidatesInBatchesOf500) {
    PruneWorld world(1200);
    auto receiver = world.store_.subscribe_changes();
    const auto snapshot = world.period(2000);
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, snapshot, std::nullopt)), "500/500");
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, snapshot, id(500))), "1000/500");
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, snapshot, id(1000))), "-/200");
    EXPECT_EQ(world.remains(), "0|0|0|0");
    const auto changes = world.drain(receiver);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].ids.front(), id(1001));
    EXPECT_EQ(show_changes({changes[2]}).substr(0, 22), "Messages/Evicted[1001,");
}

TEST_F(MobileMailPruning, KeepsWhatIsInsideThePeriodOrProtected) {
    PruneWorld world(8);
    // Message 1 was received at minute 1 and a quarter second.
    EXPECT_EQ(show_outcome(
                  mobile_cache::prune_mobile_mail(world.store_, world.period(1, 250'000'000), std::nullopt)),
              "-/0");
    EXPECT_EQ(show_outcome(
                  mobile_cache::prune_mobile_mail(world.store_, world.period(1, 250'000'001), std::nullopt)),
              "-/1");
    world.exec(
        "UPDATE messages SET flagged=1 WHERE id=2;UPDATE messages SET draft=1 WHERE id=3;"
        "INSERT INTO categories(id,name,colour) VALUES(1,'Red','#f00');INSERT INTO message_categories "
        "VALUES(4,1);"
        "INSERT INTO message_folders(message_id,folder_id) VALUES(5," +
        world.outbox_.to_string() + ");UPDATE messages SET remote_id=NULL WHERE id=6");
    auto receiver = world.store_.subscribe_changes();
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, world.period(100), std::nullopt)),
              "-/2");
    EXPECT_EQ(show_changes(world.drain(receiver)), "Messages/Evicted[7,8]");
    EXPECT_EQ(world.query("SELECT group_concat(id) FROM messages"), "2,3,4,5,6");
    // An account with a failed local operation keeps everything.
    world.exec(
        "UPDATE messages SET flagged=0,draft=0 WHERE id IN (2,3);INSERT INTO local_ops(account_id,kind,"
        "payload_json,state,created_at) VALUES(1,'\"SetFlags\"','{}','failed',0)");
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, world.period(100), std::nullopt)),
              "-/0");
}

TEST_F(MobileMailPruning, RefusesASnapshotThatNoLongerHolds) {
    PruneWorld world(2);
    world.exec("INSERT INTO mobile_account_policy(account_id,mail_days,generation) VALUES(1,30,1)");
    const std::string changed = "Conflict(\"Device mail period changed during synchronization\")";
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, world.period(100), std::nullopt)),
              changed);
    auto current = world.period(100);
    current.generation = 1;
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, current, std::nullopt)), "-/2");
    world.exec("DELETE FROM mobile_device_policy");
    EXPECT_EQ(show_outcome(mobile_cache::prune_mobile_mail(world.store_, current, std::nullopt)), changed);
}

TEST_F(MobileMailPruning, RefusesCandidatesItCannotReadOrUnindex) {
    const struct {
        const char* name;
        std::string setup;
        std::string want;
    } cases[] = {
        {"received text",
         "UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.received_at','yesterday')",
         "Invalid(\"Invalid received date\")"},
        {"search terms", "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.index')",
         "Conflict(\"Missing original search terms for cache pruning\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PruneWorld world(2);
        world.exec(c.setup);
        EXPECT_EQ(
            show_outcome(mobile_cache::prune_mobile_mail(world.store_, world.period(100), std::nullopt)),
            c.want);
        EXPECT_EQ(world.remains(), "2|2|2|2");
    }
}

TEST_F(MobileMailPruning, RemembersBodiesTooLargeToPrefetch) {
    PruneWorld world(2);
    world.exec("UPDATE messages SET body_cached=1 WHERE id=2");
    const struct {
        const char* name;
        std::int64_t message;
        std::uint64_t size;
        std::string want;
        std::string recorded;
    } cases[] = {
        {"zero counts as one", 1, 0, "ok", "1|1"},
        {"a new size replaces it", 1, 5000, "ok", "1|5000"},
        {"cached body", 2, 10, "ok", "1|5000"},
        {"unknown message", 9, 10, "ok", "1|5000"},
        {"beyond the signed range", 1, 9223372036854775808u,
         "error: Invalid(\"Body size exceeds supported range\")", "1|5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::show(mobile_cache::defer_mobile_body(world.store_, id(c.message), c.size)),
                  c.want);
        EXPECT_EQ(world.query("SELECT message_id,required_bytes FROM mobile_deferred_bodies"), c.recorded);
    }
    // Without any cache budget nothing is recorded.
    world.exec("DELETE FROM mobile_device_policy;DELETE FROM mobile_deferred_bodies");
    EXPECT_TRUE(mobile_cache::defer_mobile_body(world.store_, id(1), 10));
    EXPECT_EQ(world.query("SELECT count(*) FROM mobile_deferred_bodies"), "0");
}

constexpr const char* point_variable = "QUORVANE_PRUNE_CRASH_POINT";
constexpr const char* profile_variable = "QUORVANE_PRUNE_CRASH_PROFILE";
constexpr const char* signal_variable = "QUORVANE_PRUNE_CRASH_FD";

// The child's side: the profile holds PruneWorld(600); it prunes up to `point` and waits there.
void prune_to_point(std::string_view point, const std::filesystem::path& profile, int fd) {
    auto opened = Store::open(profile);
    if (!opened) std::abort();
    const Store store = std::move(*opened);
    const mobile_cache::MobileMailPeriod snapshot{
        .cutoff = *text::Instant::from_unix(1'700'000'000 + 60 * 2000),
        .mail_days = 30,
        .account_id = id(1),
        .generation = 0};
    if (point == "after_first_batch") {
        auto outcome = mobile_cache::prune_mobile_mail(store, snapshot, std::nullopt);
        if (!outcome || outcome->pruned != 500) std::abort();
        quorvane::testing::wait_for_the_kill(fd);
    }
    // inside_a_batch: half a batch's deletions made in an open transaction, as a batch is while it runs.
    auto connection = store.write_connection();
    if (!connection) std::abort();
    auto transaction = sqlite::Transaction::begin_immediate(**connection);
    if (!transaction || !(*connection)->execute_batch("DELETE FROM messages WHERE id<=250")) std::abort();
    quorvane::testing::wait_for_the_kill(fd);
}

TEST(MobilePruneCrashChild, DISABLED_RunToThePoint) {
    const char* point = std::getenv(point_variable);
    const char* profile = std::getenv(profile_variable);
    const char* fd = std::getenv(signal_variable);
    ASSERT_TRUE(point && profile && fd);
    prune_to_point(point, profile, std::atoi(fd));
}

TEST(MobilePruneCrash, PruningGoesOnToTheSameEndAfterAKill) {
    for (const char* point : {"after_first_batch", "inside_a_batch"}) {
        SCOPED_TRACE(point);
        PruneWorld world(600);
        {
            quorvane::testing::CrashChild child("MobilePruneCrashChild.DISABLED_RunToThePoint",
                                                {point_variable, profile_variable, signal_variable}, point,
                                                world.profile_.profile_dir());
            ASSERT_TRUE(child.reached());
            ASSERT_TRUE(child.kill());
        }
        EXPECT_EQ(world.query("SELECT count(*) FROM messages"),
                  std::string_view(point) == "after_first_batch" ? "100" : "600");
        // The caller starts again without a position: what is gone is not met again.
        world.prune_all(world.period(2000));
        EXPECT_EQ(world.remains(), "0|0|0|0");
    }
}

}  // namespace
}  // namespace quorvane::store
