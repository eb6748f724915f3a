// Fuzz target of iCalendar parsing and event validation (libs/ical).
//
// Every input either fails with Invalid, Unsupported or TooLarge, or gives a document that keeps
// the input byte for byte, holds at least one event, and whose events have a UID, end no earlier
// than they start, and carry a recurrence text ending in a line feed.

#include "quorvane/ical/parse.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quorvane::contracts::ProviderError;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = quorvane::ical::parse(text, quorvane::ical::TimeZone::utc());
    if (!document) {
        const ProviderError& error = document.error();
        if (!error.is<ProviderError::Invalid>() && !error.is<ProviderError::Unsupported>() &&
            !error.is<ProviderError::TooLarge>())
            std::abort();
        return 0;
    }
    if (document->source != text || document->events.empty()) std::abort();
    for (const auto& event : document->events) {
        if (event.uid.empty() || event.end < event.start) std::abort();
        if (event.recurrence_text.empty() || event.recurrence_text.back() != '\n') std::abort();
        if (event.recurrence_id.has_value() != event.recurrence_id_line.has_value()) std::abort();
    }
    return 0;
}
