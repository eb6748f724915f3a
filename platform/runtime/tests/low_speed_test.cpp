#include <quorvane/runtime/low_speed.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace quorvane::rt::low_speed_test {
namespace {

using namespace std::chrono_literals;

// Each row moves the clock on, then counts bytes, and reads what is left of the window: 1 KiB/s
// over 60 s is a due of 61,440 bytes per window.
TEST(LowSpeedWatch, WindowsStartAgainOnceTheyHoldTheirDue) {
    const struct {
        const char* name;
        std::chrono::seconds advance;
        std::size_t bytes;
        std::chrono::seconds left;
    } steps[] = {
        {"a fresh window", 0s, 0, 60s},
        {"short of the due", 30s, 61'439, 30s},
        {"the last byte of the due starts a new window", 10s, 1, 60s},
        {"one large read at once", 59s, 200'000, 60s},
        {"what passes the due is not carried over", 1s, 61'439, 59s},
        {"a window that runs out short", 59s, 0, 0s},
        {"and stays run out", 5s, 0, -5s},
    };
    auto clock = std::make_shared<ManualClock>();
    LowSpeedWatch watch({.bytes_per_second = 1024, .window = 60s}, clock);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        clock->advance(s.advance);
        watch.count(s.bytes);
        EXPECT_EQ(watch.remaining(), std::chrono::nanoseconds(s.left));
    }
}

}  // namespace
}  // namespace quorvane::rt::low_speed_test
