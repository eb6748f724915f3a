#pragma once
// When the actor tries again on its own after a failed pass: a delay from one of two tables indexed by the
// failures so far, the server's own delay for throttling, or none (the actor then waits for a wake or its
// error timer). The core's scheduler uses the same rule for its own connection attempts.

#include <quorvane/sync/error.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::sync::actor {

// Seconds per failed attempt so far; every attempt from the fourth on takes the last entry.
// Short: the local database is busy and frees up within seconds.
inline constexpr std::array<std::chrono::seconds, 4> short_retry_table{
    std::chrono::seconds{1}, std::chrono::seconds{2}, std::chrono::seconds{5}, std::chrono::seconds{10}};
// Long: the server or the network, which may stay away for minutes.
inline constexpr std::array<std::chrono::seconds, 4> long_retry_table{
    std::chrono::seconds{5}, std::chrono::seconds{15}, std::chrono::seconds{60}, std::chrono::seconds{300}};
// A throttling server's delay is honoured, but never below this, so a zero delay cannot spin.
inline constexpr std::chrono::seconds least_throttle_delay{1};

[[nodiscard]] std::optional<std::chrono::nanoseconds> retry_delay(const SyncError& error,
                                                                  std::uint64_t attempt);

}  // namespace quorvane::sync::actor
