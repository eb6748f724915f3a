#pragma once
// A floor under the speed of a long transfer, for reads whose total is legitimately large and whose
// line may be slow (a message body of 100 MiB), so that no fixed deadline over the whole fits: the
// transfer is given up once a whole window passes in which less than the floor's due arrived, and
// goes on as long as it keeps up. Each read is raced against the rest of the current window with
// with_timeout; each read's bytes are counted, and once a window holds its due the next one starts.

#include <quorvane/runtime/clock.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvane::rt {

// The defaults are the floor mail bodies are read under: 1 KiB/s over a minute.
struct LowSpeedLimit {
    // Less than this on average over a whole window gives up.
    std::uint64_t bytes_per_second = 1024;
    std::chrono::seconds window{60};
    friend bool operator==(const LowSpeedLimit&, const LowSpeedLimit&) = default;
};

class LowSpeedWatch {
  public:
    // The first window starts now.
    LowSpeedWatch(LowSpeedLimit limit, std::shared_ptr<Clock> clock);

    // Time left in the current window; zero or less once it has run out short (the transfer stalled).
    [[nodiscard]] std::chrono::nanoseconds remaining() const;
    // Counts bytes that arrived. Once the current window holds its due, the next starts now.
    void count(std::size_t bytes);

  private:
    LowSpeedLimit limit_;
    std::shared_ptr<Clock> clock_;
    std::chrono::steady_clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
};

}  // namespace quorvane::rt
