/*
 * Checks the text and case numbers of ProviderError, and how provider_retry_after turns an
 * optional header value into a waiting time. That function accepts a count of seconds or an HTTP
 * date measured against the given time, and otherwise returns the caller's fallback with
 * server_delay false. Times are passed in as fixed instants, so results do not depend on the
 * clock.
 */
#include "quorvane/contracts/provider_error.hpp"

#include <gtest/gtest.h>

namespace quorvane::contracts {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The texts are compared in full, so any rewording has to be made here too. Both throttled rows
// expect the same sentence: the server, status and delay stay in the error's fields and do not
// appear in its text.
TEST(ProviderError, DisplayTexts) {
    const struct {
        const char* name;
        ProviderError error;
        std::string_view want;
    } cases[] = {
        {"sign_in", ProviderError::auth(AuthKind::SignInRequired), "Sign in required"},
        {"token_expired", ProviderError::auth(AuthKind::TokenExpired), "Access token expired"},
        {"permission_denied", ProviderError::auth(AuthKind::PermissionDenied), "Permission denied"},
        {"network", ProviderError::network("connection reset"), "Network unavailable: connection reset"},
        {"tls", ProviderError::tls("unknown issuer"), "TLS certificate validation failed: unknown issuer"},
        {"insecure", ProviderError::insecure_connection("incoming mail"),
         "Could not connect securely to incoming mail. Check the hostname or explicitly allow an unencrypted "
         "connection."},
        {"throttled_bare", ProviderError::Throttled{}, "Provider temporarily throttled requests"},
        {"throttled_full",
         ProviderError::Throttled{.server = "mail.example.test",
                                  .http_status = 429,
                                  .server_delay = true,
                                  .upload_quota = true,
                                  .retry_after = seconds(120)},
         "Provider temporarily throttled requests"},
        {"not_found", ProviderError::not_found(), "Item not found"},
        {"conflict", ProviderError::conflict(), "Item changed or conflicts with existing data"},
        {"too_large", ProviderError::too_large(26214400), "Message exceeds the limit of 26214400 bytes"},
        {"unsupported", ProviderError::unsupported("Recent Inbox preview"),
         "Not supported: Recent Inbox preview"},
        {"invalid", ProviderError::invalid("bad folder"), "Invalid data or provider response: bad folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.want);
        // Formatting through fmt must give the same text as message(), so both are held to one
        // expected string.
        EXPECT_EQ(fmt::format("{}", c.error), c.want);
    }
}

// Pins the first case, one in the middle and number 9. A case inserted before Throttled would
// shift both later numbers, and one inserted after it would shift only the last.
TEST(ProviderError, CaseNumbersFollowTheDeclaredOrder) {
    EXPECT_EQ(ProviderError::auth(AuthKind::TokenExpired).case_number(), 0u);
    EXPECT_EQ(ProviderError(ProviderError::Throttled{}).case_number(), 4u);
    EXPECT_EQ(ProviderError::invalid("x").case_number(), 9u);
    const ProviderError throttled = ProviderError::Throttled{.retry_after = seconds(5)};
    // Ends the test if the case is wrong, because the next line dereferences the pointer from
    // get_if, which is null for a case the error does not hold.
    ASSERT_TRUE(throttled.is<ProviderError::Throttled>());
    EXPECT_EQ(throttled.get_if<ProviderError::Throttled>()->retry_after, seconds(5));
    EXPECT_EQ(throttled.get_if<ProviderError::NotFound>(), nullptr);
}

// The result of from_unix is dereferenced without a check, so callers must pass a time it can
// represent.
text::Instant at(std::int64_t unix_seconds, std::uint32_t nanos = 0) {
    return *text::Instant::from_unix(unix_seconds, nanos);
}

TEST(ProviderRetryAfter, Values) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    constexpr std::int64_t date = 784111777;
    // No row with a usable header expects 30 seconds, so a wrongly used fallback cannot pass for a
    // parsed delay.
    const milliseconds fallback = seconds(30);
    const struct {
        const char* name;
        // An absent header and an empty one are separate inputs, though both lead to the fallback.
        std::optional<std::string_view> value;
        text::Instant now;
        RetryAfter want;
    } cases[] = {
        {"absent", std::nullopt, at(0), {fallback, false}},
        {"empty", "", at(0), {fallback, false}},
        {"white_space_only", " \t\u00a0 ", at(0), {fallback, false}},
        {"fraction", "1.5", at(0), {fallback, false}},
        {"plus_sign", "+5", at(0), {fallback, false}},
        {"minus_sign", "-5", at(0), {fallback, false}},
        {"twenty_one_digits", "999999999999999999999", at(0), {fallback, false}},
        {"garbage", "soon", at(0), {fallback, false}},
        {"zero_is_one_second", "0", at(0), {seconds(1), true}},
        {"spaces_around", "  120  ", at(0), {seconds(120), true}},
        {"unicode_space_around", "\u2003120\u3000", at(0), {seconds(120), true}},
        {"clamped", "99999999999", at(0), {seconds(4294967295), true}},
        {"max_u64", "18446744073709551615", at(0), {seconds(4294967295), true}},
        {"date_half_second_rounds_up",
         "Sun, 06 Nov 1994 08:49:37 GMT",
         at(date - 91, 500'000'000),
         {seconds(91), true}},
        {"date_exact", "Sun, 06 Nov 1994 08:49:37 GMT", at(date - 90), {seconds(90), true}},
        {"date_one_millisecond",
         "Sun, 06 Nov 1994 08:49:37 GMT",
         at(date - 1, 999'000'000),
         {seconds(1), true}},
        {"date_past", "Sun, 06 Nov 1994 08:49:37 GMT", at(date + 3600), {seconds(1), true}},
        {"date_equal", "Sun, 06 Nov 1994 08:49:37 GMT", at(date), {seconds(1), true}},
        {"date_far_future", "Fri, 31 Dec 9999 23:59:59 GMT", at(0), {seconds(4294967295), true}},
        {"date_without_day_name", "06 Nov 1994 08:49:37 GMT", at(date - 10), {seconds(10), true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Usable delays are whole seconds from 1 to 4294967295. A date 90.5 seconds ahead rounds
        // up to 91, and a past date or "0" gives 1. The u64 maximum is clamped, but 21 digits no
        // longer fit a u64 and give the fallback instead.
        const RetryAfter got = provider_retry_after(c.value, c.now, fallback);
        EXPECT_EQ(got.delay, c.want.delay);
        EXPECT_EQ(got.server_delay, c.want.server_delay);
    }
}

// The rounding to whole seconds applies to server delays only: "later" is neither number nor date,
// so the 1500 ms come back unchanged and not as 2 seconds.
TEST(ProviderRetryAfter, FallbackKeepsItsFraction) {
    const RetryAfter got = provider_retry_after("later", at(0), milliseconds(1500));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(got, (RetryAfter{milliseconds(1500), false}));
}

}  // namespace
}  // namespace quorvane::contracts
