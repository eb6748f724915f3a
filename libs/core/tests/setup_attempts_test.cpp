#include "quorvane/core/setup_attempts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/runtime/runtime.hpp"
#include "test_support.hpp"

namespace quorvane::core::account_setup {
namespace {

using testing::ok;
using testing::outcome;
using namespace std::chrono_literals;

const std::string invalid_id = "Protocol: Invalid account setup attempt";
const std::string cancelled = "Cancelled: Account setup cancelled. No account was saved.";
const std::string already_used = "Protocol: Account setup attempt already used";
const std::string too_many = "Protocol: Too many account setup attempts. Try again shortly.";

// "true"/"false" of a cancel, or its error.
std::string cancel(Attempts& attempts, std::string_view id) {
    auto answered = attempts.cancel(id);
    if (!answered) return outcome(answered);
    return *answered ? "true" : "false";
}

struct Registry {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Attempts> attempts = Attempts::create(clock);
};

TEST(Attempts, IdsAreShortPlainTokens) {
    const struct {
        const char* name;
        std::string id;
        std::string want;
    } cases[] = {
        {"eight_bytes", "abcd-_09", ok},
        {"eighty_bytes", std::string(80, 'Z'), ok},
        {"seven_bytes", "abcdefg", invalid_id},
        {"eighty_one_bytes", std::string(81, 'a'), invalid_id},
        {"dot", "abcd.efgh", invalid_id},
        {"space", "abcd efgh", invalid_id},
        {"non_ascii_letter", "abcdefgh\u00e9", invalid_id},
        {"empty", "", invalid_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        auto begun = registry.attempts->begin(c.id);
        EXPECT_EQ(outcome(begun), c.want);
        EXPECT_EQ(cancel(*registry.attempts, c.id), c.want == ok ? "true" : c.want);
    }
}

// One step of a scenario on one attempt id: what is done and what it answers.
enum class Step { begin, save, release, cancel, wait_299s, wait_1s };

TEST(Attempts, Lifecycle) {
    const struct {
        const char* name;
        std::vector<std::pair<Step, std::string>> steps;
        std::optional<AttemptState> want_state;
    } cases[] = {
        {"begin_save_release",
         {{Step::begin, ok}, {Step::save, ok}, {Step::release, ""}},
         AttemptState::ended},
        {"cancel_before_begin", {{Step::cancel, "true"}, {Step::begin, cancelled}}, AttemptState::cancelled},
        {"cancel_running_then_save_fails",
         {{Step::begin, ok}, {Step::cancel, "true"}, {Step::save, cancelled}, {Step::release, ""}},
         AttemptState::cancelled},
        {"cancel_twice",
         {{Step::begin, ok}, {Step::cancel, "true"}, {Step::cancel, "true"}},
         AttemptState::cancelled},
        {"cancel_after_save",
         {{Step::begin, ok}, {Step::save, ok}, {Step::cancel, "false"}},
         AttemptState::saved},
        {"second_save_fails",
         {{Step::begin, ok}, {Step::save, ok}, {Step::save, cancelled}},
         AttemptState::saved},
        {"cancel_after_release_of_saved",
         {{Step::begin, ok}, {Step::save, ok}, {Step::release, ""}, {Step::cancel, "false"}},
         AttemptState::ended},
        {"reuse_within_memory",
         {{Step::begin, ok}, {Step::release, ""}, {Step::wait_299s, ""}, {Step::begin, already_used}},
         AttemptState::ended},
        {"reuse_after_memory",
         {{Step::begin, ok},
          {Step::release, ""},
          {Step::wait_299s, ""},
          {Step::wait_1s, ""},
          {Step::begin, ok}},
         AttemptState::running},
        {"cancel_after_memory_leaves_a_new_cancelled_entry",
         {{Step::begin, ok},
          {Step::save, ok},
          {Step::release, ""},
          {Step::wait_299s, ""},
          {Step::wait_1s, ""},
          {Step::cancel, "true"},
          {Step::begin, cancelled}},
         AttemptState::cancelled},
        {"running_is_never_forgotten",
         {{Step::begin, ok},
          {Step::wait_299s, ""},
          {Step::wait_1s, ""},
          {Step::wait_299s, ""},
          {Step::begin, already_used}},
         AttemptState::running},
        {"cancelled_forgotten_on_time",
         {{Step::cancel, "true"}, {Step::wait_299s, ""}, {Step::wait_1s, ""}, {Step::begin, ok}},
         AttemptState::running},
    };
    const std::string id = "attempt-0001";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registry registry;
        std::optional<Guard> guard;
        for (const auto& [step, want] : c.steps) {
            switch (step) {
                case Step::begin: {
                    auto begun = registry.attempts->begin(id);
                    EXPECT_EQ(outcome(begun), want);
                    if (begun) guard.emplace(std::move(*begun));
                    break;
                }
                case Step::save:
                    ASSERT_TRUE(guard);
                    EXPECT_EQ(outcome(guard->save()), want);
                    break;
                case Step::release:
                    guard.reset();
                    break;
                case Step::cancel:
                    EXPECT_EQ(cancel(*registry.attempts, id), want);
                    break;
                case Step::wait_299s:
                    registry.clock->advance(299s);
                    break;
                case Step::wait_1s:
                    registry.clock->advance(1s);
                    break;
            }
        }
        EXPECT_EQ(registry.attempts->state(id), c.want_state);
    }
}

TEST(Attempts, AtMost256Remembered) {
    Registry registry;
    std::vector<Guard> guards;
    for (int i = 0; i < 255; ++i) {
        auto begun = registry.attempts->begin("attempt-" + std::to_string(1000 + i));
        ASSERT_TRUE(begun) << outcome(begun);
        guards.push_back(std::move(*begun));
    }
    // 255 entries still admit one more, here a cancel that overtook its run.
    EXPECT_EQ(cancel(*registry.attempts, "attempt-early"), "true");
    EXPECT_EQ(outcome(registry.attempts->begin("attempt-new")), too_many);
    EXPECT_EQ(cancel(*registry.attempts, "attempt-absent"), too_many);
    // An attempt that is present can still be cancelled.
    EXPECT_EQ(cancel(*registry.attempts, "attempt-1000"), "true");
    // Forgotten entries make room again.
    registry.clock->advance(300s);
    EXPECT_EQ(outcome(registry.attempts->begin("attempt-new")), ok);
}

TEST(Attempts, CancelWakesTheWaitingRun) {
    Registry registry;
    auto guard = registry.attempts->begin("attempt-0001");
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->cancellation().borrow());
    rt::Runtime runtime(2, 1);
    const bool seen = runtime.block_on([](rt::watch::Receiver<bool> cancellation,
                                          std::shared_ptr<Attempts> attempts) -> asio::awaitable<bool> {
        // The cancel comes from elsewhere while the run works; published before the wait, it must
        // be seen all the same.
        EXPECT_EQ(attempts->cancel("attempt-0001"), true);
        auto changed = co_await cancellation.changed();
        co_return changed.has_value() && cancellation.borrow();
    }(guard->cancellation(), registry.attempts));
    EXPECT_TRUE(seen);
}

TEST(Attempts, ForgettingACancelledAttemptClosesItsSignal) {
    Registry registry;
    auto guard = registry.attempts->begin("attempt-0001");
    ASSERT_TRUE(guard);
    ASSERT_EQ(registry.attempts->cancel("attempt-0001"), true);
    registry.clock->advance(300s);
    // Any use of the registry forgets the old entry and drops its sender.
    EXPECT_EQ(cancel(*registry.attempts, "attempt-0002"), "true");
    rt::Runtime runtime(2, 1);
    const auto waited =
        runtime.block_on([](rt::watch::Receiver<bool> cancellation) -> asio::awaitable<std::string> {
            auto first = co_await cancellation.changed();  // the value true, not seen yet
            auto second = co_await cancellation.changed();
            co_return std::string(first ? "changed" : "closed") + "," +
                (second                                              ? "changed"
                 : second.error() == rt::watch::ChangedError::closed ? "closed"
                                                                     : "cancelled");
        }(guard->cancellation()));
    EXPECT_EQ(waited, "changed,closed");
}

}  // namespace
}  // namespace quorvane::core::account_setup
