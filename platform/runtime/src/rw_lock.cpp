#include <quorvane/runtime/rw_lock.hpp>

#include <quorvane/runtime/detail/wait_queue.hpp>

#include <cstddef>
#include <mutex>
#include <utility>

namespace quorvane::rt {

namespace detail {

struct RwLockState {
    using Mode = RwLock::Mode;
    using Outcome = std::expected<RwLock::Guard, Cancelled>;
    static Outcome cancelled_outcome() { return std::unexpected(Cancelled{}); }

    std::mutex mutex;
    std::size_t readers = 0;  // read guards out (including ones on their way to a waiter)
    bool writer = false;
    WaitQueue<Mode, Outcome> waiters;

    bool fits(Mode mode) const { return mode == Mode::read ? !writer : !writer && readers == 0; }

    void take(Mode mode) {
        if (mode == Mode::read) {
            ++readers;
        } else {
            writer = true;
        }
    }

    // Admits waiters from the head while they fit: one writer, or a run of consecutive readers. Stopping
    // at the first one that does not fit is what keeps later readers behind a waiting writer.
    void grant(Completions<Outcome>& done, const std::shared_ptr<RwLockState>& self) {
        while (!waiters.empty() && fits(waiters.front().request)) {
            auto waiter = waiters.pop_front();
            take(waiter.request);
            done.add(std::move(waiter.resume), RwLock::Guard(self, waiter.request));
        }
    }

    static std::optional<RwLock::Guard> try_take(const std::shared_ptr<RwLockState>& self, Mode mode) {
        std::lock_guard lock(self->mutex);
        if (!self->waiters.empty() || !self->fits(mode)) return std::nullopt;
        self->take(mode);
        return RwLock::Guard(self, mode);
    }

    static asio::awaitable<Outcome> acquire(std::shared_ptr<RwLockState> self, Mode mode) {
        if (auto guard = try_take(self, mode)) co_return std::move(*guard);
        auto start = [self, mode](Resume<Outcome> resume, CancelHook hook) {
            Completions<Outcome> done;
            std::lock_guard lock(self->mutex);
            if (self->waiters.empty() && self->fits(mode)) {
                self->take(mode);
                done.add(std::move(resume), RwLock::Guard(self, mode));
                return;
            }
            hook.install(cancel_waiter(self, self->waiters.push(mode, std::move(resume))));
        };
        co_return co_await suspend<RwLock::Guard>(std::move(start), Cancelled());
    }

    static void release(const std::shared_ptr<RwLockState>& self, Mode mode) {
        Completions<Outcome> done;
        std::lock_guard lock(self->mutex);
        if (mode == Mode::read) {
            --self->readers;
        } else {
            self->writer = false;
        }
        self->grant(done, self);
    }
};

}  // namespace detail

RwLock::Guard& RwLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
        mode_ = other.mode_;
    }
    return *this;
}

RwLock::Guard::~Guard() {
    unlock();
}

void RwLock::Guard::unlock() {
    if (auto state = std::move(state_)) detail::RwLockState::release(state, mode_);
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

RwLock::~RwLock() = default;

asio::awaitable<std::expected<RwLock::Guard, Cancelled>> RwLock::read() {
    return detail::RwLockState::acquire(state_, Mode::read);
}

asio::awaitable<std::expected<RwLock::Guard, Cancelled>> RwLock::write() {
    return detail::RwLockState::acquire(state_, Mode::write);
}

std::optional<RwLock::Guard> RwLock::try_read() {
    return detail::RwLockState::try_take(state_, Mode::read);
}

std::optional<RwLock::Guard> RwLock::try_write() {
    return detail::RwLockState::try_take(state_, Mode::write);
}

}  // namespace quorvane::rt
