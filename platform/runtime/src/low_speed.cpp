#include <quorvane/runtime/low_speed.hpp>

#include <utility>

namespace quorvane::rt {

LowSpeedWatch::LowSpeedWatch(LowSpeedLimit limit, std::shared_ptr<Clock> clock)
    : limit_(limit), clock_(std::move(clock)), window_start_(clock_->steady_now()) {}

std::chrono::nanoseconds LowSpeedWatch::remaining() const {
    return window_start_ + limit_.window - clock_->steady_now();
}

void LowSpeedWatch::count(std::size_t bytes) {
    window_bytes_ += bytes;
    const auto due = limit_.bytes_per_second * static_cast<std::uint64_t>(limit_.window.count());
    if (window_bytes_ < due) return;
    window_start_ = clock_->steady_now();
    window_bytes_ = 0;
}

}  // namespace quorvane::rt
