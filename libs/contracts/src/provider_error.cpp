/*
 * Gives readable texts to provider failures and works out how long to wait before a retry. message
 * picks a text by the case the error holds, using to_text for the auth case. provider_retry_after
 * accepts a number of seconds or a date, and both end in seconds_from_server, which bounds the
 * wait; a missing or unreadable value gives the caller's fallback.
 */
#include "quorvane/contracts/provider_error.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "quorvane/text/utf8.hpp"

namespace quorvane::contracts {

namespace {

// Servers may ask for long pauses, but never beyond what an unsigned 32-bit count of seconds
// holds; anything larger is as good as "much later" and would overflow timers downstream.
constexpr std::int64_t max_retry_seconds = 4294967295;

// Joins several lambdas into one callable, so std::visit picks one by the type held. There is no
// catch-all lambda, so a case that matches none of them fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The empty text needs its own test, since all_of is true for an empty range.
bool all_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A wait of zero or less becomes one second. The true marks a wait set by the server, while the
// fallback carries false.
RetryAfter seconds_from_server(std::int64_t seconds) {
    seconds = std::clamp<std::int64_t>(seconds, 1, max_retry_seconds);
    return {std::chrono::seconds(seconds), true};
}

}  // namespace

std::string_view to_text(AuthKind kind) {
    switch (kind) {
        case AuthKind::SignInRequired:
            return "Sign in required";
        case AuthKind::TokenExpired:
            return "Access token expired";
        case AuthKind::PermissionDenied:
            return "Permission denied";
    }
    return "Sign in required";
}

std::string ProviderError::message() const {
    return std::visit(
        Overloaded{
            [](const Auth& c) { return std::string(to_text(c.kind)); },
            [](const Network& c) { return fmt::format("Network unavailable: {}", c.detail); },
            [](const Tls& c) { return fmt::format("TLS certificate validation failed: {}", c.detail); },
            [](const InsecureConnection& c) {
                return fmt::format(
                    "Could not connect securely to {}. Check the hostname or explicitly allow an unencrypted "
                    "connection.",
                    c.target);
            },
            [](const Throttled&) { return std::string("Provider temporarily throttled requests"); },
            [](const NotFound&) { return std::string("Item not found"); },
            [](const Conflict&) { return std::string("Item changed or conflicts with existing data"); },
            [](const TooLarge& c) { return fmt::format("Message exceeds the limit of {} bytes", c.limit); },
            [](const Unsupported& c) { return fmt::format("Not supported: {}", c.feature); },
            [](const Invalid& c) { return fmt::format("Invalid data or provider response: {}", c.detail); },
        },
        case_);
}

RetryAfter provider_retry_after(std::optional<std::string_view> value, text::Instant now,
                                std::chrono::milliseconds fallback) {
    if (!value) return {fallback, false};
    const std::string_view trimmed = text::trim_white_space(*value);

    if (all_ascii_digits(trimmed)) {
        std::uint64_t seconds = 0;
        const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
        if (ec == std::errc{} && end == trimmed.data() + trimmed.size()) {
            // The bound is applied while the number is still unsigned: a value above the signed
            // 64-bit range would turn negative in the cast and be clamped to one second instead of
            // the maximum.
            return seconds_from_server(
                static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, max_retry_seconds)));
        }
        // More than 64 bits of digits: not a date either, so the fallback below applies.
    }

    const auto date = text::parse_rfc2822(trimmed);
    if (!date) return {fallback, false};

    // Whole milliseconds, truncated, at least one; then seconds rounded up.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date->minus(now)).count();
    // A date in the past gives a negative difference and so one millisecond, which rounds up to
    // one second.
    millis = std::max<std::int64_t>(millis, 1);
    // 1500 ms gives 1 + 1 = 2 seconds, while 2000 ms gives exactly 2.
    return seconds_from_server(millis / 1000 + (millis % 1000 != 0 ? 1 : 0));
}

}  // namespace quorvane::contracts
