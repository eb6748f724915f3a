#include <quorvane/runtime/cancellation.hpp>

#include <quorvane/runtime/detail/wait_queue.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::rt {

namespace detail {

struct TokenState {
    using Outcome = std::expected<void, Cancelled>;
    static Outcome cancelled_outcome() { return std::unexpected(Cancelled{}); }

    std::mutex mutex;
    std::atomic<bool> cancelled{false};  // written under `mutex`; read without it by is_cancelled()
    WaitQueue<std::monostate, Outcome> waiters;
    // Weak: a parent must not keep its children alive; expired entries are pruned when children are added.
    std::vector<std::weak_ptr<TokenState>> children;

    static void cancel(const std::shared_ptr<TokenState>& self) {
        std::vector<std::weak_ptr<TokenState>> children;
        {
            Completions<Outcome> done;
            std::lock_guard lock(self->mutex);
            if (self->cancelled.exchange(true)) return;
            while (!self->waiters.empty())
                done.add(self->waiters.pop_front().resume, Outcome{});
            children = std::move(self->children);
        }
        // Outside the lock: a child's lock is never taken while the parent's is held.
        for (auto& weak : children) {
            if (auto child = weak.lock()) cancel(child);
        }
    }

    static asio::awaitable<bool> wait(std::shared_ptr<TokenState> self) {
        if (self->cancelled.load()) co_return true;
        auto start = [self](Resume<Outcome> resume, CancelHook hook) {
            Completions<Outcome> done;
            std::lock_guard lock(self->mutex);
            if (self->cancelled.load()) {
                done.add(std::move(resume), Outcome{});
                return;
            }
            hook.install(cancel_waiter(self, self->waiters.push({}, std::move(resume))));
        };
        auto woken = co_await suspend<void>(std::move(start), Cancelled());
        co_return woken.has_value();
    }
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

void CancellationToken::cancel() {
    detail::TokenState::cancel(state_);
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load();
}

asio::awaitable<bool> CancellationToken::cancelled() const {
    return detail::TokenState::wait(state_);
}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<detail::TokenState>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
            state_->children.push_back(child);
            return CancellationToken(std::move(child));
        }
    }
    // The parent is already cancelled: so is the child, from birth.
    child->cancelled.store(true);
    return CancellationToken(std::move(child));
}

}  // namespace quorvane::rt
