#include <quorvane/store/writer.hpp>

#include <limits>
#include <map>

namespace quorvane::store {

namespace {

struct Registry {
    std::mutex mutex;
    // std::filesystem::path compares component by component, as the folder lookup needs.
    std::map<std::filesystem::path, std::weak_ptr<WriterQueue>> queues;
};

// Never destroyed: writers may still release permits while static objects are torn down at exit.
Registry& registry() {
    static auto* instance = new Registry;
    return *instance;
}

}  // namespace

WriterPermit& WriterPermit::operator=(WriterPermit&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->release();
        queue_ = std::move(other.queue_);
        ticket_ = other.ticket_;
    }
    return *this;
}

WriterPermit::~WriterPermit() {
    if (queue_) queue_->release();
}

std::expected<std::shared_ptr<WriterQueue>, StoreError> WriterQueue::for_profile(
    const std::filesystem::path& canonical_dir) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.queues, [](const auto& entry) { return entry.second.expired(); });
    if (auto found = r.queues.find(canonical_dir); found != r.queues.end()) {
        if (auto queue = found->second.lock()) return queue;
    }
    auto queue = std::make_shared<WriterQueue>();
    r.queues[canonical_dir] = queue;
    return queue;
}

WriterQueue::WriterQueue(Options options) : next_ticket_(options.first_ticket), capacity_(options.capacity) {}

const std::deque<std::uint64_t>* WriterQueue::class_to_serve() const {
    if (!normal_.empty() && (background_.empty() || normal_streak_ < normal_turns_before_background)) {
        return &normal_;
    }
    if (!background_.empty()) return &background_;
    return nullptr;
}

std::expected<WriterPermit, StoreError> WriterQueue::acquire() {
    std::unique_lock lock(mutex_);
    if (normal_.size() + background_.size() >= capacity_) {
        ++waiting_for_room_;
        turn_.wait(lock, [this] { return normal_.size() + background_.size() < capacity_; });
        --waiting_for_room_;
    }
    if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(StoreError::conflict(writer_sequence_exhausted));
    }
    const std::uint64_t ticket = next_ticket_++;
    const bool background = writer::PRIORITY;
    auto& mine = background ? background_ : normal_;
    mine.push_back(ticket);
    turn_.wait(lock, [&] {
        const auto* serve = class_to_serve();
        return !busy_ && serve == &mine && mine.front() == ticket;
    });
    busy_ = true;
    mine.pop_front();
    if (background) {
        normal_streak_ = 0;
    } else if (normal_streak_ < std::numeric_limits<std::uint8_t>::max()) {
        ++normal_streak_;
    }
    // Nobody is woken by a grant: only a release can change who goes next.
    return WriterPermit(shared_from_this(), ticket);
}

void WriterQueue::release() {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    // Both those waiting for their turn and those waiting for room re-check their own condition.
    turn_.notify_all();
}

WriterQueue::Snapshot WriterQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{normal_.size(), background_.size(), next_ticket_,
                    busy_,          normal_streak_,     waiting_for_room_};
}

}  // namespace quorvane::store
