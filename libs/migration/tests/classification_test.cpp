/*
 * Checks how a failed migration step turns into a decision to wait or to ask for a sign-in. Table
 * tests cover the decision itself, the rounding of delays and the limit on retry times. The later
 * tests start a run in a real journal, hand it a failure and read the run back to see its state,
 * retry time, text and record. All of them depend on a manual clock, so that expected times are
 * exact sums. The state a run is in before the failure matters too: a paused or cancelled run does
 * not start waiting.
 */
#include "quorvane/migration/classification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/fake_provider.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::migration {
namespace {

using contracts::AccountKind;
using contracts::AuthKind;
using contracts::ProviderError;
using model::RetryInfo;
using std::chrono::milliseconds;

constexpr std::int64_t now = 1700000000;

// The defaults describe throttling without any details, so a case spells out just what its outcome
// depends on.
ProviderError throttled(milliseconds after, std::optional<std::uint16_t> status = std::nullopt,
                        bool server_delay = false, bool upload_quota = false,
                        std::optional<std::string> server = std::nullopt) {
    return ProviderError::Throttled{.server = std::move(server),
                                    .http_status = status,
                                    .server_delay = server_delay,
                                    .upload_quota = upload_quota,
                                    .retry_after = after};
}

struct Fixture {
    rt::Runtime runtime{2, 1};
    // The clock stands a quarter second past now, which shows the use of the extra second in retry
    // times. A wait of 120 seconds ends at now + 120.25, so now + 120 would be too early and now +
    // 121 is not.
    std::shared_ptr<rt::ManualClock> clock =
        std::make_shared<rt::ManualClock>(*text::Instant::from_unix(now, 250000000));
    // Exchange and the workspace kind name their server; IMAP leaves it to the interface's default.
    std::shared_ptr<testing::FakeProvider> source =
        testing::FakeProvider::make({.kind = AccountKind::ExchangeEws,
                                     .account = *contracts::LocalId::from_row_id(3),
                                     .server_host = "ews.src.test"});
    std::shared_ptr<testing::FakeProvider> destination =
        testing::FakeProvider::make({.kind = AccountKind::Vantrel,
                                     .account = *contracts::LocalId::from_row_id(9),
                                     .server_host = "jmap.dst.test"});

    // The call is qualified because this member's name hides the free function. The failure is
    // taken by value, so a table entry is copied and stays intact.
    RetryDecision classify(Error failure, bool inventory_phase) {
        return runtime.block_on(
            migration::classify(source, destination, std::move(failure), inventory_phase, clock));
    }
};

// Takes the values in RetryInfo's field order. The server is optional because no server and an
// empty name are different results, as the case empty_server_text_kept shows.
RetryInfo info(std::string_view side, std::string_view operation, std::optional<std::string> server,
               std::optional<std::uint16_t> status, std::string reason, std::uint64_t delay,
               bool server_delay) {
    return RetryInfo{
        std::string(side), std::string(operation), std::move(server), status, std::move(reason), delay,
        server_delay};
}

// A failure made by provider_step knows its side and operation and yields a record; the others,
// from content() to invalid(), end with none. The server in the record is the one named by the
// error, even if that is empty. Otherwise the provider on that side is asked, and a side other
// than "source" counts as the destination.
TEST(Classify, EveryFailureClass) {
    const std::string throttled_text = "Provider temporarily throttled requests";
    const std::string network_text = "Network unavailable: reset";
    const struct {
        const char* name;
        // For throttling, the reason follows the details: 429 gives "rate_limit", or
        // "upload_quota" when that flag is set, 503 gives "unavailable", and 500 or no status
        // gives "server_busy".
        Error failure;
        // Decides the wait when the failure states none: 60 seconds during inventory, 15
        // otherwise. Throttling uses its own delay in either phase, and a failed sign-in has no
        // wait.
        bool inventory_phase;
        // In order: whether a sign-in is needed, the delay in seconds, the time of the next try,
        // the text and the record. A throttle of 1200 ms gives a delay of 2 and a retry at now +
        // 3.
        RetryDecision want;
    } cases[] = {
        {"rate_limit_stated_delay",
         provider_step(throttled(std::chrono::seconds(120), 429, true, false, "jmap.api.test"),
                       side::destination, operation::import),
         false,
         {false, 120, now + 121, throttled_text,
          info("destination", "import", "jmap.api.test", 429, "rate_limit", 120, true)}},
        {"upload_quota",
         provider_step(throttled(std::chrono::seconds(120), 429, true, true, "jmap.api.test"),
                       side::destination, operation::import),
         false,
         {false, 120, now + 121, throttled_text,
          info("destination", "import", "jmap.api.test", 429, "upload_quota", 120, true)}},
        {"unavailable_503",
         provider_step(throttled(milliseconds(1200), 503, false, false, "jmap.api.test"), side::destination,
                       operation::verify),
         false,
         {false, 2, now + 3, throttled_text,
          info("destination", "verify", "jmap.api.test", 503, "unavailable", 2, false)}},
        {"server_busy_500",
         provider_step(throttled(milliseconds(5000), 500, true, false, "jmap.api.test"), side::destination,
                       operation::membership),
         true,
         {false, 5, now + 6, throttled_text,
          info("destination", "membership", "jmap.api.test", 500, "server_busy", 5, true)}},
        {"throttled_without_details_asks_source",
         provider_step(throttled(milliseconds(0)), side::source, operation::inventory),
         true,
         {false, 1, now + 2, throttled_text,
          info("source", "inventory", "ews.src.test", std::nullopt, "server_busy", 1, false)}},
        {"empty_server_text_kept",
         provider_step(throttled(milliseconds(1), 429, false, false, ""), side::source, operation::read),
         false,
         {false, 1, now + 2, throttled_text, info("source", "read", "", 429, "rate_limit", 1, false)}},
        {"auth_needs_sign_in",
         provider_step(ProviderError::auth(AuthKind::TokenExpired), side::source, operation::read),
         false,
         {true, 0, std::nullopt, "Access token expired",
          info("source", "read", "ews.src.test", std::nullopt, "authentication", 0, false)}},
        {"network_destination_connection",
         provider_step(ProviderError::network("reset"), side::destination, operation::repair),
         false,
         {false, 15, now + 16, network_text,
          info("destination", "repair", "jmap.dst.test", std::nullopt, "connection", 15, false)}},
        {"network_inventory_default",
         provider_step(ProviderError::network("reset"), side::source, operation::folder_mapping),
         true,
         {false, 60, now + 61, network_text,
          info("source", "folder_mapping", "ews.src.test", std::nullopt, "connection", 60, false)}},
        {"other_side_text_means_destination",
         provider_step(ProviderError::not_found(), "elsewhere", operation::read),
         true,
         {false, 60, now + 61, "Item not found",
          info("elsewhere", "read", "jmap.dst.test", std::nullopt, "connection", 60, false)}},
        {"content_network_copy",
         content(ProviderError::network("reset")),
         false,
         {false, 15, now + 16, network_text, std::nullopt}},
        {"content_throttled_keeps_delay",
         content(throttled(std::chrono::seconds(30), 429, true)),
         false,
         {false, 30, now + 31, throttled_text, std::nullopt}},
        {"content_auth",
         content(ProviderError::auth(AuthKind::SignInRequired)),
         false,
         {true, 0, std::nullopt, "Sign in required", std::nullopt}},
        {"journal_copy",
         Error::Journal{std::string(journal_failure_text)},
         false,
         {false, 15, now + 16,
          "Migration journal is unavailable: Could not commit or read local migration progress",
          std::nullopt}},
        {"journal_inventory",
         Error::Journal{std::string(journal_failure_text)},
         true,
         {false, 60, now + 61,
          "Migration journal is unavailable: Could not commit or read local migration progress",
          std::nullopt}},
        // A lost journal worker is retried like any other failure, never a failure of the item.
        {"worker_stopped_copy",
         worker_stopped(),
         false,
         {false, 15, now + 16, "Migration worker stopped", std::nullopt}},
        {"invalid_inventory",
         invalid("Invalid migration record"),
         true,
         {false, 60, now + 61, "Invalid migration record", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so that no provider or clock state carries over.
        Fixture f;
        EXPECT_EQ(f.classify(c.failure, c.inventory_phase), c.want);
    }
}

// Delays are rounded up to whole seconds and are at least 1, which also covers zero and negative
// input. In the "largest" case, adding 999 before dividing would overflow a 64-bit count; the
// expected value is the quotient plus one because the division leaves a remainder.
TEST(RetryDelay, RoundsThrottlingUp) {
    const struct {
        const char* name;
        milliseconds after;
        std::uint64_t want;
    } cases[] = {
        {"fraction_rounds_up", milliseconds(1200), 2},
        {"zero_is_one", milliseconds(0), 1},
        {"whole_stays", milliseconds(5000), 5},
        {"one_ms", milliseconds(1), 1},
        {"negative_is_one", milliseconds(-3000), 1},
        {"largest", milliseconds::max(), static_cast<std::uint64_t>(milliseconds::max().count()) / 1000 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both phases must give the same result, since a throttling delay does not depend on the
        // phase.
        EXPECT_EQ(retry_delay_seconds(content(throttled(c.after)), false), c.want);
        EXPECT_EQ(retry_delay_seconds(content(throttled(c.after)), true), c.want);
    }
}

// The result is now + delay + 1, capped at the largest signed value. With max - 11 and a delay of
// 10 the sum is exactly max; with max - 5 it would pass the limit and is held there. A negative
// time is added normally: -100 + 10 + 1 = -89.
TEST(RetryTime, SaturatesAtTheSigned64BitLimit) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* name;
        std::int64_t now_seconds;
        // Unsigned, so it can exceed the signed range. Converting its largest value to signed
        // without a check would give -1, a time in the past.
        std::uint64_t delay;
        std::int64_t want;
    } cases[] = {
        {"plus_one_plus_delay", now, 120, now + 121},
        {"zero_delay", now, 0, now + 1},
        {"delay_beyond_i64", now, std::numeric_limits<std::uint64_t>::max(), max},
        {"delay_i64_max", 0, static_cast<std::uint64_t>(max), max},
        {"sum_just_fits", max - 11, 10, max},
        {"sum_overflows", max - 5, 10, max},
        {"now_at_max", max, 0, max},
        {"negative_now", -100, 10, -89},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retry_time(c.now_seconds, c.delay), c.want);
    }
}

// Through the journal: what classify_failure leaves in the run's row.
class ClassifyFailure : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can count on an open
    // journal and a started run.
    void SetUp() override {
        path_ = dir_.path() / "journal.db";
        // The journal gets the fixture's clock. classify_failure is handed no clock of its own, so
        // the exact retry times expected below depend on this one.
        auto opened = journal::Journal::open(path_.string(), f_.clock);
        ASSERT_TRUE(opened) << opened.error().message();
        journal_ = *opened;
        // The account ids match those of the fixture's two providers.
        Plan plan{.source = *contracts::LocalId::from_row_id(3),
                  .target = *contracts::LocalId::from_row_id(9),
                  .source_email = "a@old.test",
                  .target_email = "a@new.test",
                  .collections = {model::Collection{.key = "mail:INBOX",
                                                    .kind = model::DataKind::Mail,
                                                    .remote = f_.source->ref("INBOX"),
                                                    .name = "Inbox",
                                                    .folder = std::nullopt,
                                                    .target = std::nullopt}}};
        auto run = f_.runtime.block_on(journal::start_run(journal_, plan));
        ASSERT_TRUE(run) << run.error().message();
        run_ = *run;
    }
    // Lets go of the journal while the runtime and the folder still exist. Members are destroyed
    // in reverse order, so dir_ has to stay declared before journal_ as well.
    void TearDown() override { journal_.reset(); }

    std::expected<void, Error> classify_failure(Error failure, bool inventory_phase) {
        return f_.runtime.block_on(migration::classify_failure(journal_, run_, f_.source, f_.destination,
                                                               std::move(failure), inventory_phase));
    }
    // Uses EXPECT because gtest's fatal assertions need a function that returns void, as control
    // does.
    model::RunView view() {
        auto v = f_.runtime.block_on(journal::run_view(journal_, run_));
        EXPECT_TRUE(v) << v.error().message();
        return *v;
    }
    void control(std::string action) {
        auto r = f_.runtime.block_on(journal::control_run(journal_, run_, std::move(action)));
        ASSERT_TRUE(r) << r.error().message();
    }

    Fixture f_;
    // The journal's folder, removed with its files after the journal is closed.
    quorvane::testing::TempDir dir_{"migmodel-classify"};
    std::filesystem::path path_;
    journal::JournalHandle journal_;
    std::string run_;
};

// Compares the whole record after a trip through the journal, so a field that was not stored or
// read back would show.
TEST_F(ClassifyFailure, ThrottledRunWaitsWithItsRecord) {
    ASSERT_TRUE(classify_failure(
        provider_step(throttled(std::chrono::seconds(120), 429, true, false, "jmap.api.test"),
                      side::destination, operation::import),
        false));
    const auto v = view();
    EXPECT_EQ(v.state, "waiting");
    EXPECT_EQ(v.retry_at, now + 121);
    EXPECT_EQ(v.detail, "Provider temporarily throttled requests");
    EXPECT_EQ(v.retry_info, info("destination", "import", "jmap.api.test", 429, "rate_limit", 120, true));
}

// The inventory phase adds no 60-second wait here: without a new sign-in there is no time at which
// to try again.
TEST_F(ClassifyFailure, AuthFailureNeedsSignIn) {
    ASSERT_TRUE(classify_failure(
        provider_step(ProviderError::auth(AuthKind::SignInRequired), side::source, operation::inventory),
        true));
    const auto v = view();
    EXPECT_EQ(v.state, "auth_required");
    EXPECT_EQ(v.retry_at, std::nullopt);
    EXPECT_EQ(v.detail, "Sign in required");
    ASSERT_TRUE(v.retry_info);
    EXPECT_EQ(v.retry_info->reason, "authentication");
    EXPECT_EQ(v.retry_info->delay_seconds, 0u);
}

// The run still waits, 15 + 1 seconds outside inventory, but a content failure names no side or
// operation to record.
TEST_F(ClassifyFailure, ContentFailureWaitsWithoutRecord) {
    ASSERT_TRUE(classify_failure(content(ProviderError::network("reset")), false));
    const auto v = view();
    EXPECT_EQ(v.state, "waiting");
    EXPECT_EQ(v.retry_at, now + 16);
    EXPECT_EQ(v.detail, "Network unavailable: reset");
    EXPECT_EQ(v.retry_info, std::nullopt);
}

// The pause wins over "waiting", while the retry time and the text are stored all the same: 60
// seconds for inventory plus one.
TEST_F(ClassifyFailure, PausedRunStaysPausedButKeepsTheRetry) {
    control("pause");
    ASSERT_TRUE(classify_failure(worker_stopped(), true));
    const auto v = view();
    EXPECT_EQ(v.state, "paused");
    EXPECT_EQ(v.retry_at, now + 61);
    EXPECT_EQ(v.detail, "Migration worker stopped");
}

// Classifying succeeds even though it changes nothing: a cancelled run gets neither a retry time
// nor a text.
TEST_F(ClassifyFailure, CancelledRunIsLeftAlone) {
    control("cancel");
    ASSERT_TRUE(classify_failure(content(ProviderError::network("reset")), false));
    const auto v = view();
    EXPECT_EQ(v.state, "cancelled");
    EXPECT_EQ(v.retry_at, std::nullopt);
    EXPECT_EQ(v.detail, std::nullopt);
}

}  // namespace
}  // namespace quorvane::migration
