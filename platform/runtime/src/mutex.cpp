#include <quorvane/runtime/mutex.hpp>

#include <quorvane/runtime/detail/wait_queue.hpp>

#include <mutex>
#include <utility>
#include <variant>

namespace quorvane::rt {

namespace detail {

struct MutexState {
    using Outcome = std::expected<AsyncMutex::Guard, Cancelled>;
    static Outcome cancelled_outcome() { return std::unexpected(Cancelled{}); }

    std::mutex mutex;
    bool locked = false;  // stays true while the lock passes from one owner to the next waiter
    WaitQueue<std::monostate, Outcome> waiters;

    static std::optional<AsyncMutex::Guard> try_lock(const std::shared_ptr<MutexState>& self) {
        std::lock_guard lock(self->mutex);
        if (self->locked) return std::nullopt;
        self->locked = true;
        return AsyncMutex::Guard(self);
    }

    static asio::awaitable<Outcome> lock(std::shared_ptr<MutexState> self) {
        if (auto guard = try_lock(self)) co_return std::move(*guard);
        auto start = [self](Resume<Outcome> resume, CancelHook hook) {
            Completions<Outcome> done;
            std::lock_guard lock(self->mutex);
            if (!self->locked) {
                self->locked = true;
                done.add(std::move(resume), AsyncMutex::Guard(self));
                return;
            }
            hook.install(cancel_waiter(self, self->waiters.push({}, std::move(resume))));
        };
        co_return co_await suspend<AsyncMutex::Guard>(std::move(start), Cancelled());
    }

    static void unlock(const std::shared_ptr<MutexState>& self) {
        Completions<Outcome> done;
        std::lock_guard lock(self->mutex);
        if (self->waiters.empty()) {
            self->locked = false;
            return;
        }
        done.add(self->waiters.pop_front().resume, AsyncMutex::Guard(self));
    }
};

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    unlock();
}

void AsyncMutex::Guard::unlock() {
    if (auto state = std::move(state_)) detail::MutexState::unlock(state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<std::expected<AsyncMutex::Guard, Cancelled>> AsyncMutex::lock() {
    return detail::MutexState::lock(state_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    return detail::MutexState::try_lock(state_);
}

}  // namespace quorvane::rt
