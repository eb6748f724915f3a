// Times of the JSCalendar conversion: the frame an event's times are written in, JSCalendar's
// LocalDateTime and its Duration.
//
// Both JSCalendar forms differ from iCalendar's on purpose. A LocalDateTime is RFC 5545's
// DATE-TIME with the separators of RFC 3339 ("2024-05-06T10:00:00" for "20240506T100000"); it is
// read through ical::read_date_time_value so that both accept the same dates and times. A Duration
// (RFC 8984 section 1.4.6) may be zero ("PT0S", an event without length), which RFC 5545's event
// durations refuse, so it has its own reader here.
#include "jscalendar_detail.hpp"

#include <quorvane/ical/windows_zones.hpp>
#include <quorvane/text/civil.hpp>
#include <quorvane/text/instant.hpp>

#include <fmt/format.h>

#include <charconv>

namespace quorvane::jmap::jscalendar::detail {
namespace {

std::optional<std::string> zone_parameter(const Property& property) {
    auto tzid = param_text(property, "TZID");
    if (!tzid) return std::nullopt;
    return std::string(ical::windows_zones::iana(*tzid));
}

}  // namespace

std::optional<ical::TimeZone> database_zone(const Frame& frame) {
    if (frame.utc || frame.date || !frame.zone) return ical::TimeZone::utc();
    return ical::TimeZone::find(*frame.zone);
}

std::int64_t instant_of(std::int64_t local, const Frame& frame) {
    const auto zone = database_zone(frame);
    if (!zone) return local;
    return zone->from_local(local);
}

std::int64_t local_in(std::int64_t unix_seconds, const Frame& frame) {
    const auto zone = database_zone(frame);
    const auto instant = text::Instant::from_unix(unix_seconds);
    if (!zone || !instant) return unix_seconds;
    return zone->local_seconds(*instant);
}

Frame frame_of(const Property& property, const ical::DateTimeValue& value) {
    Frame frame;
    frame.date = value.form == Form::Date;
    frame.utc = value.form == Form::Utc;
    if (value.form == Form::Local) {
        frame.zone = zone_parameter(property);
        frame.tzid_form = frame.zone == "Etc/UTC";
    }
    return frame;
}

std::int64_t local_for(const Property& property, const ical::DateTimeValue& value, const Frame& target) {
    if (target.date) return value.seconds - text::civil::day_and_second(value.seconds).second;
    if (value.form == Form::Date) {
        // A DATE has no zone (RFC 5545 section 3.2.19), yet beside a timed start the iCalendar
        // reader takes one that names a zone as midnight there: an exception of that day is then
        // the instance at that instant, in whatever form the event's times are written.
        const auto zone = zone_parameter(property);
        if (!zone) return value.seconds;
        const Frame own{.zone = *zone};
        return local_in(instant_of(value.seconds, own), target);
    }
    const Frame own = frame_of(property, value);
    if (!own.utc && !own.zone && !target.utc && !target.zone) return value.seconds;  // floating to floating
    const Frame source = own.utc || own.zone ? own : target;
    return local_in(instant_of(value.seconds, source), target);
}

std::string js_local(std::int64_t local) {
    const auto [day, second] = text::civil::day_and_second(local);
    const text::civil::Date date = text::civil::civil_from_days(day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, second / 3600,
                       second / 60 % 60, second % 60);
}

std::optional<std::int64_t> read_js_local(std::string_view local) {
    if (local.size() != 19 || local[4] != '-' || local[7] != '-' || local[13] != ':' || local[16] != ':')
        return std::nullopt;
    std::string date_time;  // YYYYMMDDTHHMMSS
    for (std::size_t i = 0; i < local.size(); ++i)
        if (i != 4 && i != 7 && i != 13 && i != 16) date_time += local[i];
    const auto value = ical::read_date_time_value(date_time);
    if (!value || value->form != Form::Local) return std::nullopt;
    return value->seconds;
}

std::string exact_duration(std::int64_t seconds) {
    if (seconds == 0) return "PT0S";
    std::string out = "PT";
    if (seconds >= 3600) out += fmt::format("{}H", seconds / 3600);
    if (seconds / 60 % 60 != 0) out += fmt::format("{}M", seconds / 60 % 60);
    if (seconds % 60 != 0) out += fmt::format("{}S", seconds % 60);
    return out;
}

// "P1W", "P2DT3H", "PT0S" (RFC 8984 Duration, a leading "+" tolerated); no fractions.
std::optional<Length> read_duration(std::string_view duration) {
    if (!duration.empty() && duration.front() == '+') duration.remove_prefix(1);
    if (duration.size() < 2 || duration.front() != 'P') return std::nullopt;
    duration.remove_prefix(1);
    Length length;
    bool in_time = false;
    bool any = false;
    while (!duration.empty()) {
        if (duration.front() == 'T') {
            if (in_time) return std::nullopt;
            in_time = true;
            duration.remove_prefix(1);
            continue;
        }
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(duration.data(), duration.data() + duration.size(), n);
        if (ec != std::errc{} || end == duration.data() + duration.size() || n > 100'000'000)
            return std::nullopt;
        const char unit = *end;
        duration.remove_prefix(static_cast<std::size_t>(end - duration.data()) + 1);
        any = true;
        const auto count = static_cast<std::int64_t>(n);
        if (!in_time && unit == 'W')
            length.days += n * 7;
        else if (!in_time && unit == 'D')
            length.days += n;
        else if (in_time && unit == 'H')
            length.seconds += count * 3600;
        else if (in_time && unit == 'M')
            length.seconds += count * 60;
        else if (in_time && unit == 'S')
            length.seconds += count;
        else
            return std::nullopt;
    }
    if (!any) return std::nullopt;
    return length;
}

}  // namespace quorvane::jmap::jscalendar::detail
