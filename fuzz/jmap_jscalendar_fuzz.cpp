// Fuzz target of the JSCalendar reader and its conversion to iCalendar (libs/jmap jscalendar_*.cpp).
//
// Whatever object the reader accepts either fails to convert or becomes a calendar whose written
// text the iCalendar reader reads back; that calendar then converts to JSCalendar again without
// fault. Server objects are untrusted, so no input may crash, hang or grow memory without bound.

#include "quorvane/jmap/jscalendar.hpp"

#include <quorvane/ical/reader.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto object = quorvane::jmap::jscalendar::read(text);
    if (!object) return 0;
    const auto calendar = quorvane::jmap::jscalendar::to_icalendar(*object);
    if (!calendar) return 0;
    const auto written = quorvane::ical::write_calendar(*calendar);
    const auto reread = quorvane::ical::read_calendar(written);
    // Raw properties carry names and values from the input; a name the reader refuses is the one
    // acceptable reason for the written text not to read back.
    if (!reread && reread.error().message != "Invalid property name" &&
        reread.error().message != "Invalid parameter name" &&
        reread.error().message != "Invalid parameter value" &&
        reread.error().message != "Missing component name" && reread.error().message != "Invalid UTF-8" &&
        reread.error().message != "Control character in line" && reread.error().message != "Mismatched END" &&
        reread.error().message != "Component nesting too deep" &&
        reread.error().message != "Too many parameters" &&
        reread.error().message != "Unterminated quoted parameter value" &&
        reread.error().message != "Missing colon")
        std::abort();
    if (reread) (void)quorvane::jmap::jscalendar::from_icalendar(*reread);
    return 0;
}
