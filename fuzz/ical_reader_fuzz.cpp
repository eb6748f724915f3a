// Fuzz target of the iCalendar reader and writer and of the logical-line splitter (libs/ical).
//
// 1. Unfolding an unfolded text changes nothing.
// 2. For every text the reader accepts: the written text has only CR LF line ends, physical lines
//    of at most 75 bytes that are valid UTF-8; reading it again gives an equal tree, and writing
//    that tree gives the same bytes.
// 3. Logical lines cover ascending, non-overlapping byte ranges inside the text, and each line's
//    text is no longer than its range.

#include "quorvane/ical/edits.hpp"
#include "quorvane/ical/reader.hpp"
#include "quorvane/text/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_physical_lines(std::string_view written) {
    while (!written.empty()) {
        const auto end = written.find("\r\n");
        if (end == std::string_view::npos) std::abort();
        const std::string_view line = written.substr(0, end);
        if (line.size() > quorvane::ical::max_line_bytes) std::abort();
        if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();
        if (!quorvane::text::is_valid_utf8(line)) std::abort();
        written.remove_prefix(end + 2);
    }
}

void check_logical_lines(std::string_view text) {
    std::size_t previous_end = 0;
    for (const auto& line : quorvane::ical::edits::logical_lines(text)) {
        if (line.start < previous_end || line.end <= line.start || line.end > text.size()) std::abort();
        if (line.text.size() > line.end - line.start) std::abort();
        previous_end = line.end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string unfolded = quorvane::ical::unfold(text);
    if (quorvane::ical::unfold(unfolded) != unfolded) std::abort();
    check_logical_lines(text);

    const auto calendar = quorvane::ical::read_calendar(text);
    if (!calendar) {
        if (calendar.error().message.empty()) std::abort();
        return 0;
    }
    const std::string written = quorvane::ical::write_calendar(*calendar);
    check_physical_lines(written);
    const auto again = quorvane::ical::read_calendar(written);
    if (!again || !(*again == *calendar)) std::abort();
    if (quorvane::ical::write_calendar(*again) != written) std::abort();
    return 0;
}
