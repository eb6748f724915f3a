/*
 * Turns a failure into a decision on how a run waits: how long, until when, for what reason, and
 * whether the user must sign in again. The small functions work out the delay, the time and the
 * reason from their arguments alone; classify combines them and may ask a provider for its host
 * name. classify_failure then stores the decision in the journal, using the journal's own clock
 * for the retry time.
 */
#include "quorvane/migration/classification.hpp"

#include <chrono>
#include <limits>

namespace quorvane::migration {
namespace {

using contracts::ProviderError;

// Rounds up so that a retry never comes before the requested delay is over: 1500 ms gives 2 and
// 1000 ms gives 1. Zero and negative delays are caught before the cast, which would turn a
// negative count into a huge one.
std::uint64_t whole_seconds_up(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return 0;
    const auto ms = static_cast<std::uint64_t>(delay.count());
    return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

}  // namespace

// The phase matters only for the fixed delays at the end. A sign-in failure gives 0 because
// classify sets no retry time for it, and a throttled one waits at least a second even when the
// server asked for none.
std::uint64_t retry_delay_seconds(const Error& failure, bool inventory_phase) {
    if (const auto* error = failure.provider_error()) {
        if (error->is<ProviderError::Auth>()) return 0;
        if (const auto* throttled = error->get_if<ProviderError::Throttled>()) {
            return std::max<std::uint64_t>(whole_seconds_up(throttled->retry_after), 1);
        }
    }
    return inventory_phase ? inventory_retry_seconds : copy_retry_seconds;
}

// Adds one second on top of the delay, so now 100 with delay 30 gives 131, and a zero delay still
// lies in the future. The delay is clamped before the cast so that it cannot turn negative, and a
// sum that overflows gives the largest time instead of wrapping into the past.
std::int64_t retry_time(std::int64_t now_seconds, std::uint64_t delay_seconds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const auto delay = static_cast<std::int64_t>(std::min<std::uint64_t>(delay_seconds, max));
    std::int64_t at = 0;
    if (__builtin_add_overflow(now_seconds, 1, &at) || __builtin_add_overflow(at, delay, &at)) return max;
    return at;
}

// The upload quota counts only together with status 429. A throttled failure with another status,
// or with none, is "server_busy", and every error that is neither throttling nor sign-in falls
// through to "connection".
std::string_view retry_reason(const ProviderError& error) {
    if (const auto* throttled = error.get_if<ProviderError::Throttled>()) {
        if (throttled->http_status == 429) return throttled->upload_quota ? "upload_quota" : "rate_limit";
        if (throttled->http_status == 503) return "unavailable";
        return "server_busy";
    }
    if (error.is<ProviderError::Auth>()) return "authentication";
    return "connection";
}

asio::awaitable<RetryDecision> classify(std::shared_ptr<contracts::Provider> source,
                                        std::shared_ptr<contracts::Provider> destination, Error failure,
                                        bool inventory_phase, std::shared_ptr<const rt::Clock> clock) {
    RetryDecision decision;
    // This points into failure, which must therefore stay unmoved until the decision is complete.
    const auto* error = failure.provider_error();
    decision.sign_in_required = error != nullptr && error->is<ProviderError::Auth>();
    decision.delay_seconds = retry_delay_seconds(failure, inventory_phase);

    // Only a named step tells which side failed; Content, Journal, WorkerStopped and Invalid wait
    // without a record.
    if (const auto* step = failure.get_if<Error::ProviderStep>()) {
        const auto* throttled = step->error.get_if<ProviderError::Throttled>();
        std::optional<std::string> server;
        if (throttled != nullptr && throttled->server) {
            server = throttled->server;
        } else {
            // The provider is asked for its host only when the error did not name a server itself.
            auto& provider = step->side == side::source ? source : destination;
            server = co_await provider->server_host();
        }
        decision.retry_info = model::RetryInfo{
            .side = std::string(step->side),
            .operation = std::string(step->operation),
            .server = std::move(server),
            .http_status = throttled != nullptr ? throttled->http_status : std::nullopt,
            .reason = std::string(retry_reason(step->error)),
            .delay_seconds = decision.delay_seconds,
            .server_delay = throttled != nullptr && throttled->server_delay,
        };
    }

    decision.detail = failure.message();
    // A sign-in failure leaves the retry time empty, since waiting alone would not cure it.
    if (!decision.sign_in_required) {
        decision.retry_at = retry_time(clock->now().unix_seconds(), decision.delay_seconds);
    }
    co_return decision;
}

// The result tells whether the journal took the record, not how the failed step went: once the
// wait is stored this succeeds, and the engine's loop goes on.
asio::awaitable<std::expected<void, Error>> classify_failure(journal::JournalHandle journal,
                                                             std::string run_id,
                                                             std::shared_ptr<contracts::Provider> source,
                                                             std::shared_ptr<contracts::Provider> destination,
                                                             Error failure, bool inventory_phase) {
    // The clock lives inside the journal; the aliasing pointer keeps the journal alive with it.
    std::shared_ptr<const rt::Clock> clock(journal, &journal->clock());
    auto decision = co_await classify(std::move(source), std::move(destination), std::move(failure),
                                      inventory_phase, std::move(clock));
    co_return co_await journal::record_retry(std::move(journal), std::move(run_id), decision.retry_at,
                                             std::move(decision.detail), std::move(decision.retry_info),
                                             decision.sign_in_required);
}

}  // namespace quorvane::migration
