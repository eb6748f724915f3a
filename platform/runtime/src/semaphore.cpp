#include <quorvane/runtime/semaphore.hpp>

#include <quorvane/runtime/detail/wait_queue.hpp>

#include <mutex>
#include <utility>

namespace quorvane::rt {

namespace detail {

struct SemaphoreState {
    using Outcome = std::expected<Semaphore::Permit, AcquireError>;
    static Outcome cancelled_outcome() { return std::unexpected(AcquireError::cancelled); }

    explicit SemaphoreState(std::size_t permits) : available(permits) {}

    mutable std::mutex mutex;
    std::size_t available;
    bool closed = false;
    WaitQueue<std::size_t, Outcome> waiters;  // request: the number of permits wanted

    // Serves the head while it fits; a head that does not fit holds back everyone behind it.
    void grant(Completions<Outcome>& done, const std::shared_ptr<SemaphoreState>& self) {
        while (!waiters.empty() && waiters.front().request <= available) {
            auto waiter = waiters.pop_front();
            available -= waiter.request;
            done.add(std::move(waiter.resume), Semaphore::Permit(self, waiter.request));
        }
    }

    static std::optional<Semaphore::Permit> try_acquire(const std::shared_ptr<SemaphoreState>& self,
                                                        std::size_t n) {
        std::lock_guard lock(self->mutex);
        if (self->closed || !self->waiters.empty() || n > self->available) return std::nullopt;
        self->available -= n;
        return Semaphore::Permit(self, n);
    }

    static asio::awaitable<Outcome> acquire(std::shared_ptr<SemaphoreState> self, std::size_t n) {
        {
            std::lock_guard lock(self->mutex);
            if (self->closed) co_return std::unexpected(AcquireError::closed);
        }
        if (auto permit = try_acquire(self, n)) co_return std::move(*permit);
        auto start = [self, n](Resume<Outcome> resume, CancelHook hook) {
            Completions<Outcome> done;
            std::lock_guard lock(self->mutex);
            if (self->closed) {
                done.add(std::move(resume), std::unexpected(AcquireError::closed));
                return;
            }
            if (self->waiters.empty() && n <= self->available) {
                self->available -= n;
                done.add(std::move(resume), Semaphore::Permit(self, n));
                return;
            }
            hook.install(cancel_waiter(self, self->waiters.push(n, std::move(resume))));
        };
        co_return co_await suspend<Semaphore::Permit>(std::move(start), AcquireError::cancelled);
    }

    static void add(const std::shared_ptr<SemaphoreState>& self, std::size_t n) {
        Completions<Outcome> done;
        std::lock_guard lock(self->mutex);
        self->available += n;
        self->grant(done, self);
    }

    static void close(const std::shared_ptr<SemaphoreState>& self) {
        Completions<Outcome> done;
        std::lock_guard lock(self->mutex);
        self->closed = true;
        while (!self->waiters.empty()) {
            done.add(self->waiters.pop_front().resume, std::unexpected(AcquireError::closed));
        }
    }
};

}  // namespace detail

Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

Semaphore::Permit::~Permit() {
    release();
}

void Semaphore::Permit::release() {
    auto state = std::move(state_);
    const auto count = std::exchange(count_, 0);
    if (state) detail::SemaphoreState::add(state, count);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

asio::awaitable<std::expected<Semaphore::Permit, AcquireError>> Semaphore::acquire(std::size_t n) {
    return detail::SemaphoreState::acquire(state_, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
    return detail::SemaphoreState::try_acquire(state_, n);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

void Semaphore::add_permits(std::size_t n) {
    detail::SemaphoreState::add(state_, n);
}

void Semaphore::close() {
    detail::SemaphoreState::close(state_);
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

}  // namespace quorvane::rt
