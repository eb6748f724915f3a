// Fuzz target of task parsing (libs/ical).
//
// Every input either fails with Invalid, Unsupported or TooLarge, or gives a task with a UID, a
// percentage of at most 100 (exactly 100 when completed) and a priority of at most 9.

#include "quorvane/ical/task.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quorvane::contracts::ProviderError;
    using quorvane::ical::task::TaskStatus;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto task = quorvane::ical::task::parse_task(text);
    if (!task) {
        const ProviderError& error = task.error();
        if (!error.is<ProviderError::Invalid>() && !error.is<ProviderError::Unsupported>() &&
            !error.is<ProviderError::TooLarge>())
            std::abort();
        return 0;
    }
    if (task->uid.empty() || task->percent_complete > 100 || task->priority > 9) std::abort();
    if (task->status == TaskStatus::Completed && task->percent_complete != 100) std::abort();
    return 0;
}
