#include "quorvane/core/setup_attempts.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::core::account_setup {

namespace {

bool is_id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The id travels in commands and into the registry's keys: a short, plain token only.
bool is_attempt_id(std::string_view id) {
    return id.size() >= min_attempt_id_size && id.size() <= max_attempt_id_size &&
           std::ranges::all_of(id, is_id_byte);
}

std::unexpected<CoreError> refuse(std::string_view message) {
    return std::unexpected(CoreError::invalid(std::string(message)));
}

}  // namespace

CoreError cancelled_error() {
    return CoreError{.code = "Cancelled", .message = std::string(setup_cancelled), .retryable = false};
}

// --- Guard -----------------------------------------------------------------------------------------

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        attempt_id_ = std::move(other.attempt_id_);
        attempts_ = std::move(other.attempts_);
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

Guard::~Guard() {
    release();
}

void Guard::release() {
    auto attempts = std::move(attempts_);
    if (!attempts) return;
    std::lock_guard lock(attempts->mutex_);
    const auto found = attempts->entries_.find(attempt_id_);
    if (found == attempts->entries_.end()) return;
    if (found->second.state != AttemptState::cancelled) found->second.state = AttemptState::ended;
    found->second.changed_at = attempts->clock_->steady_now();
}

std::expected<void, CoreError> Guard::save() {
    if (!attempts_) return std::unexpected(cancelled_error());
    std::lock_guard lock(attempts_->mutex_);
    attempts_->forget_old();
    const auto found = attempts_->entries_.find(attempt_id_);
    if (found == attempts_->entries_.end() || found->second.state != AttemptState::running) {
        return std::unexpected(cancelled_error());
    }
    found->second.state = AttemptState::saved;
    found->second.changed_at = attempts_->clock_->steady_now();
    return {};
}

// --- Attempts --------------------------------------------------------------------------------------

std::shared_ptr<Attempts> Attempts::create(std::shared_ptr<rt::Clock> clock) {
    return std::shared_ptr<Attempts>(new Attempts(std::move(clock)));
}

void Attempts::forget_old() {
    const auto now = clock_->steady_now();
    std::erase_if(entries_, [&](const auto& entry) {
        const Entry& e = entry.second;
        const bool over = e.state == AttemptState::cancelled || e.state == AttemptState::ended;
        // Whole seconds are compared: more than 299 of them means at least 300.
        return over && std::chrono::duration_cast<std::chrono::seconds>(now - e.changed_at) >= attempt_memory;
    });
}

std::expected<Guard, CoreError> Attempts::begin(std::string_view attempt_id) {
    if (!is_attempt_id(attempt_id)) return refuse(invalid_attempt);
    std::lock_guard lock(mutex_);
    forget_old();
    if (const auto found = entries_.find(attempt_id); found != entries_.end()) {
        if (found->second.state == AttemptState::cancelled) return std::unexpected(cancelled_error());
        return refuse(attempt_already_used);
    }
    if (entries_.size() >= max_attempts) return refuse(too_many_attempts);
    auto channel = rt::watch::channel<bool>(false);
    entries_.emplace(std::string(attempt_id), Entry{.state = AttemptState::running,
                                                    .changed_at = clock_->steady_now(),
                                                    .cancel = std::move(channel.sender)});
    return Guard(std::string(attempt_id), shared_from_this(), std::move(channel.receiver));
}

std::expected<bool, CoreError> Attempts::cancel(std::string_view attempt_id) {
    if (!is_attempt_id(attempt_id)) return refuse(invalid_attempt);
    std::lock_guard lock(mutex_);
    forget_old();
    if (const auto found = entries_.find(attempt_id); found != entries_.end()) {
        Entry& entry = found->second;
        if (entry.state == AttemptState::saved || entry.state == AttemptState::ended) return false;
        entry.state = AttemptState::cancelled;
        entry.changed_at = clock_->steady_now();
        // Published even without a receiver left: the run may have dropped its guard already.
        entry.cancel.send_modify([](bool& cancelled) { cancelled = true; });
        return true;
    }
    // The cancel overtook its run: remembered, so that the run's begin is refused.
    if (entries_.size() >= max_attempts) return refuse(too_many_attempts);
    auto channel = rt::watch::channel<bool>(true);
    entries_.emplace(std::string(attempt_id), Entry{.state = AttemptState::cancelled,
                                                    .changed_at = clock_->steady_now(),
                                                    .cancel = std::move(channel.sender)});
    return true;
}

std::optional<AttemptState> Attempts::state(std::string_view attempt_id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(attempt_id);
    if (found == entries_.end()) return std::nullopt;
    return found->second.state;
}

}  // namespace quorvane::core::account_setup
