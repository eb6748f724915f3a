#include <quorvane/runtime/detail/wait_queue.hpp>

#include <asio/execution_context.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane::rt::detail {

struct ParkedRegistry {
    std::mutex mutex;
    bool shut_down = false;
    std::uint64_t next_key = 0;
    // Weak: a wait belongs to its primitive's queue; it leaves this map in its destructor.
    std::map<std::uint64_t, std::weak_ptr<ParkedWait>> waits;
};

ParkedWait::~ParkedWait() {
    if (!registry_) return;
    std::lock_guard lock(registry_->mutex);
    registry_->waits.erase(key_);
}

asio::execution_context::id ParkedWaits::id;

ParkedWaits::ParkedWaits(asio::execution_context& context)
    : service(context), registry_(std::make_shared<ParkedRegistry>()) {}

void ParkedWaits::enter(asio::execution_context& context, const std::shared_ptr<ParkedWait>& wait) {
    auto registry = asio::use_service<ParkedWaits>(context).registry_;
    std::lock_guard lock(registry->mutex);
    // Nothing runs on a context that has shut down, so nothing parks for it either; should it happen,
    // the wait simply stays as it is.
    if (registry->shut_down) return;
    wait->registry_ = registry;
    wait->key_ = registry->next_key++;
    registry->waits.emplace(wait->key_, wait);
}

void ParkedWaits::shutdown() {
    std::vector<std::shared_ptr<ParkedWait>> parked;
    {
        std::lock_guard lock(registry_->mutex);
        registry_->shut_down = true;
        for (auto& [key, weak] : registry_->waits) {
            if (auto wait = weak.lock()) parked.push_back(std::move(wait));
        }
    }
    // Outside the registry's lock: an unwinding coroutine may release what it holds, complete other
    // waits, and drop the last reference to a wait, which then leaves the registry.
    for (auto& wait : parked)
        wait->abandon();
}

}  // namespace quorvane::rt::detail
