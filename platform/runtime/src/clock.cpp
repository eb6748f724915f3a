#include <quorvane/runtime/clock.hpp>

#include <quorvane/runtime/cancellation.hpp>
#include <quorvane/runtime/detail/wait_queue.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace quorvane::rt {

text::Instant SystemClock::now() const {
    // Instant covers the years 0000 to 9999; a system clock outside them is not a state we can run in,
    // so the epoch stands in rather than failing every caller.
    return text::Instant::from_system(std::chrono::system_clock::now()).value_or(text::Instant{});
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
    return std::chrono::steady_clock::now();
}

asio::awaitable<bool> SystemClock::sleep(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds delay) {
    using Steady = std::chrono::steady_clock;
    if (delay <= std::chrono::nanoseconds::zero()) return now;
    const auto span = std::chrono::duration_cast<Steady::duration>(delay);
    if (span > Steady::time_point::max() - now) return Steady::time_point::max();
    return now + span;
}

asio::awaitable<bool> Clock::sleep_until(std::chrono::steady_clock::time_point deadline) {
    co_return co_await sleep(deadline - steady_now());
}

asio::awaitable<bool> SystemClock::sleep_until(std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error;
}

std::shared_ptr<Clock> default_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

namespace detail {

struct ManualClockState {
    using Steady = std::chrono::steady_clock;
    using Outcome = std::expected<void, Cancelled>;
    static Outcome cancelled_outcome() { return std::unexpected(Cancelled{}); }

    explicit ManualClockState(text::Instant start) : wall(start) {}

    mutable std::mutex mutex;
    mutable std::condition_variable sleepers_changed;
    bool waits_stopped = false;
    text::Instant wall;
    Steady::time_point steady{};
    WaitQueue<Steady::time_point, Outcome> waiters;  // request: the deadline

    // The sleep ends at `deadline(now)`, `now` being the clock's time when it is registered; one that is
    // due by then ends at once.
    template <class Deadline>
    static asio::awaitable<bool> park(std::shared_ptr<ManualClockState> self, Deadline deadline) {
        auto start = [self, deadline](Resume<Outcome> resume, CancelHook hook) {
            Completions<Outcome> done;
            std::lock_guard lock(self->mutex);
            const auto at = deadline(self->steady);
            if (at <= self->steady) {
                done.add(std::move(resume), Outcome{});
                return;
            }
            hook.install(cancel_waiter(self, self->waiters.push(at, std::move(resume))));
            self->sleepers_changed.notify_all();
        };
        auto slept = co_await suspend<void>(std::move(start), Cancelled());
        co_return slept.has_value();
    }

    static asio::awaitable<bool> sleep(std::shared_ptr<ManualClockState> self,
                                       std::chrono::nanoseconds duration) {
        if (duration <= std::chrono::nanoseconds::zero()) co_return true;
        const auto span = std::chrono::duration_cast<Steady::duration>(duration);
        auto from_now = [span](Steady::time_point now) { return now + span; };
        co_return co_await park(std::move(self), from_now);
    }

    static asio::awaitable<bool> sleep_until(std::shared_ptr<ManualClockState> self,
                                             Steady::time_point deadline) {
        auto fixed = [deadline](Steady::time_point) { return deadline; };
        co_return co_await park(std::move(self), fixed);
    }

    void advance(std::chrono::nanoseconds delta) {
        if (delta <= std::chrono::nanoseconds::zero()) return;
        using Waiter = WaitQueue<Steady::time_point, Outcome>::Waiter;
        std::vector<Waiter> due;
        {
            std::lock_guard lock(mutex);
            wall = wall.plus(delta).value_or(wall);
            steady += std::chrono::duration_cast<Steady::duration>(delta);
            due = waiters.extract_if([&](const Waiter& waiter) { return waiter.request <= steady; });
        }
        // Extracted in arrival order; the stable sort keeps that order among equal deadlines.
        std::stable_sort(due.begin(), due.end(),
                         [](const Waiter& a, const Waiter& b) { return a.request < b.request; });
        for (auto& waiter : due)
            waiter.resume(Outcome{});
    }
};

}  // namespace detail

ManualClock::ManualClock(text::Instant start) : state_(std::make_shared<detail::ManualClockState>(start)) {}

ManualClock::~ManualClock() = default;

text::Instant ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->steady;
}

asio::awaitable<bool> ManualClock::sleep(std::chrono::nanoseconds duration) {
    return detail::ManualClockState::sleep(state_, duration);
}

asio::awaitable<bool> ManualClock::sleep_until(std::chrono::steady_clock::time_point deadline) {
    return detail::ManualClockState::sleep_until(state_, deadline);
}

void ManualClock::advance(std::chrono::nanoseconds delta) {
    state_->advance(delta);
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->sleepers_changed.wait(lock,
                                  [&] { return state_->waits_stopped || state_->waiters.size() >= count; });
}

void ManualClock::wait_for_sleepers_beyond(std::chrono::nanoseconds span, std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->sleepers_changed.wait(lock, [&] {
        const auto after =
            state_->steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
        return state_->waits_stopped ||
               state_->waiters.count_if([&](const auto& waiter) { return waiter.request > after; }) >= count;
    });
}

void ManualClock::stop_waits() {
    {
        std::lock_guard lock(state_->mutex);
        state_->waits_stopped = true;
    }
    state_->sleepers_changed.notify_all();
}

}  // namespace quorvane::rt
