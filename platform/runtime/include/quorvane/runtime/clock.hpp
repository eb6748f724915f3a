#pragma once
// The one source of time for components: wall-clock instants, a monotonic clock for measuring, and
// sleeping. Components receive a std::shared_ptr<Clock>, so tests can hand them a ManualClock and run
// time-outs and back-offs without waiting.

#include <quorvane/text/instant.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace quorvane::rt {

class Clock {
  public:
    virtual ~Clock() = default;

    // UTC wall-clock time.
    [[nodiscard]] virtual text::Instant now() const = 0;
    // Monotonic time, for durations; unrelated to now().
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // True when `duration` has elapsed on steady_now(); false when asio cancelled the sleep first.
    // A duration of zero or less completes at once with true.
    [[nodiscard]] virtual asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) = 0;
    // True once steady_now() has reached `deadline` (at once when it has already); false when asio
    // cancelled the sleep first. The end is fixed by the caller: time that passes before the sleep is
    // registered with the clock is not added to it, as it would be to a sleep() computed from a
    // remaining duration. The default sleeps for the remaining duration.
    [[nodiscard]] virtual asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline);
};

// `delay` after `now`, or the steady clock's end when it does not fit; `now` itself for a delay of zero or
// less.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::nanoseconds delay);

// The operating system's clocks; sleeps are asio steady timers on the sleeping coroutine's executor.
class SystemClock final : public Clock {
  public:
    [[nodiscard]] text::Instant now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) override;
    [[nodiscard]] asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) override;
};

namespace detail {
struct ManualClockState;
}

// Time stands still until advance() moves it; both now() and steady_now() move together.
class ManualClock final : public Clock {
  public:
    // Starts at `start` on the wall clock; steady_now() starts at the steady clock's epoch.
    explicit ManualClock(text::Instant start = text::Instant{});
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    ~ManualClock() override;

    [[nodiscard]] text::Instant now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) override;
    [[nodiscard]] asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) override;

    // Moves time forward by `delta` (negative values are ignored) and wakes every sleeper whose
    // deadline is reached, earliest deadline first (arrival order among equal deadlines).
    void advance(std::chrono::nanoseconds delta);

    // Sleeps not yet woken or cancelled.
    [[nodiscard]] std::size_t sleepers() const;
    // Blocks the calling thread, which must not be one of the runtime's, until at least `count` sleeps
    // are pending: a test advances time only once the coroutine it drives is actually asleep.
    void wait_for_sleepers(std::size_t count) const;
    // Blocks likewise until at least `count` pending sleeps end later than `span` from now: lets a test
    // tell a long timer it waits for apart from a short one that is still pending on the way there.
    void wait_for_sleepers_beyond(std::chrono::nanoseconds span, std::size_t count = 1) const;
    // Ends every wait_for_sleepers* call, those blocked now and those to come: for a test whose
    // driven work ended early (it failed), so that a thread still waiting for that work's sleeps
    // (a scripted server between two pieces of an answer) goes on instead of waiting for ever.
    void stop_waits();

  private:
    std::shared_ptr<detail::ManualClockState> state_;
};

// The process's clock: a SystemClock shared by everyone who asks.
[[nodiscard]] std::shared_ptr<Clock> default_clock();

}  // namespace quorvane::rt
