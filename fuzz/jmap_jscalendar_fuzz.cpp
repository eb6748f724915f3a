// Fuzz target of the JSCalendar conversion in both directions (libs/jmap calendar_wire.cpp and
// jscalendar_*.cpp), checked by the transfer comparison that verification applies.
//
// A JSCalendar object the reader accepts either fails to convert or becomes iCalendar text that
// the iCalendar reader reads back and that converts back to a JSCalendar object: the writer refuses
// what it cannot write, it never writes what no reader accepts. That object converts again to text
// that holds the same events by transfer_matches (unless the comparison refuses the text on its
// own). An iCalendar text becomes a server object and back, and the text written then
// holds the same events as the input by transfer_matches, unless the input is one that the
// comparison refuses on its own (an alarm the event model cannot hold, say) or one the conversion
// refuses with its error. Server objects and calendar files are untrusted, so no input may crash,
// hang or grow memory without bound either.

#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/jscalendar.hpp"

#include <quorvane/ical/reader.hpp>
#include <quorvane/ical/transfer.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "property.hpp"

namespace {

using quorvane::fuzzing::require;

void check_jscalendar(std::string_view text) {
    const auto object = quorvane::jmap::jscalendar::read(text);
    if (!object) return;
    const auto calendar = quorvane::jmap::jscalendar::to_icalendar(*object);
    if (!calendar) return;
    const auto written = quorvane::ical::write_readable(*calendar);
    if (!written) return;
    const auto reread = quorvane::ical::read_calendar(*written);
    require(reread.has_value());
    // What the conversion wrote converts back, and that object written again holds the same events.
    const auto back = quorvane::jmap::jscalendar::from_icalendar(*reread);
    require(back.has_value());
    if (!quorvane::ical::transfer::transfer_refusal(*written)) return;
    const auto again = quorvane::jmap::jscalendar::to_icalendar(*back);
    require(again.has_value());
    const auto rewritten = quorvane::ical::write_readable(*again);
    require(rewritten.has_value());
    const auto same = quorvane::ical::transfer::transfer_matches(*written, *rewritten);
    require(same && *same);
}

void check_round_trip(std::string_view source) {
    if (!quorvane::ical::read_calendar(source)) return;
    if (!quorvane::ical::transfer::transfer_refusal(source)) return;
    const auto object = quorvane::jmap::calendar_wire::from_ical(source);
    if (!object) return;
    const auto written = quorvane::jmap::calendar_wire::to_ical(*object);
    if (!written) return;
    const auto same = quorvane::ical::transfer::transfer_matches(source, *written);
    require(same && *same);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.starts_with("{")) {
        check_jscalendar(text);
    } else {
        check_round_trip(text);
    }
    return 0;
}
