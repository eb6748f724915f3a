#pragma once
// What a failed engine step means for its run: how long the run waits, whether the user must sign
// in again, and what the front end is told about it (the retry record). A failed step never fails
// the run; the decision is recorded in the journal and the run task retries at the retry time.
//
// Every failure without a provider error inside it, a lost journal worker included, waits the
// phase's default delay like any other failure: a lost worker says nothing about the item, so it
// must not fail it, and the next attempt finds the journal as the last complete statement left it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/provider.hpp"
#include "quorvane/migration/error.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/migration/model.hpp"
#include "quorvane/runtime/clock.hpp"

namespace quorvane::migration {

// Default waits when the server stated none: the inventory re-reads whole pages, so it backs off
// longer than the copy of one item.
inline constexpr std::uint64_t inventory_retry_seconds = 60;
inline constexpr std::uint64_t copy_retry_seconds = 15;

struct RetryDecision {
    bool sign_in_required = false;
    std::uint64_t delay_seconds = 0;
    std::optional<std::int64_t> retry_at;        // none when a new sign-in is needed
    std::string detail;                          // the failure's display text
    std::optional<model::RetryInfo> retry_info;  // only for a failure of a named provider step
    friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
};

// 0 for an authentication failure; the server's throttling delay rounded up to whole seconds and
// at least 1; otherwise the phase's default.
[[nodiscard]] std::uint64_t retry_delay_seconds(const Error& failure, bool inventory_phase);

// now + 1 + delay, the delay limited to the signed 64-bit range and the sum saturating there.
// The extra second keeps a retry from landing inside the second that just failed.
[[nodiscard]] std::int64_t retry_time(std::int64_t now_seconds, std::uint64_t delay_seconds);

// rate_limit, upload_quota, unavailable, server_busy, authentication or connection.
[[nodiscard]] std::string_view retry_reason(const contracts::ProviderError& error);

// The decision for `failure`. For a failed provider step whose error names no server, asks the
// provider of the failing side (the source for side "source", else the destination) for its host.
// The retry time is taken from `clock` after that answer.
[[nodiscard]] asio::awaitable<RetryDecision> classify(std::shared_ptr<contracts::Provider> source,
                                                      std::shared_ptr<contracts::Provider> destination,
                                                      Error failure, bool inventory_phase,
                                                      std::shared_ptr<const rt::Clock> clock);

// Classifies `failure` and records the decision for the run; answers the journal's result. The
// retry time comes from the journal's clock, the one its run views compare it with.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> classify_failure(
    journal::JournalHandle journal, std::string run_id, std::shared_ptr<contracts::Provider> source,
    std::shared_ptr<contracts::Provider> destination, Error failure, bool inventory_phase);

}  // namespace quorvane::migration
