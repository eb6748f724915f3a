#include <quorvane/runtime/notify.hpp>

#include <quorvane/runtime/detail/wait_queue.hpp>

#include <mutex>
#include <utility>
#include <variant>

namespace quorvane::rt {

namespace detail {

struct NotifyState;

// What a woken waiter receives. A wake-up from notify_one() is a permit: if the waiter drops it unused
// (its wait was cancelled in the same moment), the permit goes to the next waiter or is stored, as if
// the cancelled waiter had never been there. notify_waiters() wake-ups carry nothing to pass on.
class NotifyWake {
  public:
    NotifyWake() = default;
    explicit NotifyWake(std::shared_ptr<NotifyState> permit_of) : permit_of_(std::move(permit_of)) {}
    NotifyWake(NotifyWake&& other) noexcept = default;
    NotifyWake& operator=(NotifyWake&& other) noexcept = delete;
    NotifyWake(const NotifyWake&) = delete;
    NotifyWake& operator=(const NotifyWake&) = delete;
    ~NotifyWake();

    void consume() { permit_of_.reset(); }

  private:
    std::shared_ptr<NotifyState> permit_of_;
};

struct NotifyState {
    using Outcome = std::expected<NotifyWake, Cancelled>;
    static Outcome cancelled_outcome() { return std::unexpected(Cancelled{}); }

    std::mutex mutex;
    bool permit = false;
    WaitQueue<std::monostate, Outcome> waiters;

    static void notify_one(const std::shared_ptr<NotifyState>& self) {
        Completions<Outcome> done;
        std::lock_guard lock(self->mutex);
        if (self->waiters.empty()) {
            self->permit = true;
            return;
        }
        done.add(self->waiters.pop_front().resume, NotifyWake(self));
    }

    static void notify_waiters(const std::shared_ptr<NotifyState>& self) {
        Completions<Outcome> done;
        std::lock_guard lock(self->mutex);
        while (!self->waiters.empty())
            done.add(self->waiters.pop_front().resume, NotifyWake());
    }

    static bool take_permit(const std::shared_ptr<NotifyState>& self) {
        std::lock_guard lock(self->mutex);
        return std::exchange(self->permit, false);
    }

    static asio::awaitable<std::expected<void, Cancelled>> notified(std::shared_ptr<NotifyState> self) {
        if (take_permit(self)) co_return std::expected<void, Cancelled>{};
        auto start = [self](Resume<Outcome> resume, CancelHook hook) {
            Completions<Outcome> done;
            std::lock_guard lock(self->mutex);
            if (std::exchange(self->permit, false)) {
                // Still a permit: should this wait be cancelled before it resumes, it is stored again.
                done.add(std::move(resume), NotifyWake(self));
                return;
            }
            hook.install(cancel_waiter(self, self->waiters.push({}, std::move(resume))));
        };
        auto wake = co_await suspend<NotifyWake>(std::move(start), Cancelled());
        if (!wake) co_return std::unexpected(wake.error());
        wake->consume();
        co_return std::expected<void, Cancelled>{};
    }
};

NotifyWake::~NotifyWake() {
    if (auto state = std::move(permit_of_)) NotifyState::notify_one(state);
}

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
    detail::NotifyState::notify_one(state_);
}

void Notify::notify_waiters() {
    detail::NotifyState::notify_waiters(state_);
}

asio::awaitable<std::expected<void, Cancelled>> Notify::notified() {
    return detail::NotifyState::notified(state_);
}

}  // namespace quorvane::rt
