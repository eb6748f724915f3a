#include "quorvane/ical/parse.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "parse_names.hpp"
#include "quorvane/ical/date_time.hpp"
#include "quorvane/ical/duration.hpp"
#include "quorvane/ical/embedded_zones.hpp"
#include "quorvane/ical/metadata.hpp"
#include "quorvane/ical/reader.hpp"
#include "quorvane/text/ascii.hpp"
#include "text_helpers.hpp"

namespace quorvane::ical {
namespace {

using contracts::ProviderError;
using detail::first_property;
using detail::first_value;
using detail::has_property;
using detail::invalid;
using detail::trimmed;

// Lines are trimmed of indentation first, so an indented BEGIN still counts against the limits.
constexpr detail::NestingRules calendar_nesting{
    .max_depth = max_calendar_depth,
    .max_components = max_calendar_components,
    .skip_indent = true,
    .too_many = "Calendar component limit exceeded",
    .unbalanced = "Invalid calendar nesting",
    .incomplete = "Incomplete calendar nesting",
};

std::string format_utc(text::Instant instant) {
    return format_local_date_time(instant.unix_seconds()) + "Z";
}

// Calls `each` with every comma-separated item of `value`; empty items included.
template <class F>
std::expected<void, ProviderError> for_each_item(std::string_view value, F&& each) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::string_view item =
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto done = each(item); !done) return done;
        if (comma == std::string_view::npos) return {};
        start = comma + 1;
    }
}

// An RRULE value with UNTIL rewritten to UTC where DTSTART is a date or floating. RFC 5545
// section 3.3.10 requires UNTIL to take the value type of DTSTART; a date or floating UNTIL is
// resolved in the default zone, as the start was.
std::expected<std::string, ProviderError> expander_rrule(std::string_view rrule, const Property& dtstart,
                                                         const TimeZone& default_zone) {
    const bool start_is_date = dtstart.value.size() == 8;
    const bool start_is_floating = !start_is_date && !tzid_parameter(dtstart) &&
                                   !(!dtstart.value.empty() && dtstart.value.back() == 'Z');
    std::string out = "RRULE:";
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t semicolon = rrule.find(';', start);
        std::string_view part = rrule.substr(
            start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
        if (!first) out += ';';
        first = false;
        if (part.starts_with("UNTIL=") && (start_is_date || start_is_floating)) {
            const std::string_view until = part.substr(6);
            if (until.size() != (start_is_date ? 8u : 15u))
                return invalid("UNTIL must use the DTSTART value type");
            const auto instant = parse_date_time(Property{"UNTIL", {}, std::string(until)}, default_zone);
            if (!instant) return std::unexpected(instant.error());
            out += "UNTIL=" + format_utc(*instant);
        } else {
            out += part;
        }
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    return out;
}

std::expected<std::string, ProviderError> build_recurrence_text(const Component& vevent,
                                                                const Property& dtstart,
                                                                const TimeZone& event_zone,
                                                                const TimeZone& default_zone) {
    std::string text;
    bool has_rrule = false;
    for (const Property& property : vevent.properties) {
        const bool is_start = property.name == "DTSTART";
        if (property.name == "RDATE" && detail::is_period_valued(property))
            return std::unexpected(ProviderError::unsupported(std::string(detail::period_dates_label)));
        if (is_start || property.name == "RDATE" || property.name == "EXDATE") {
            auto added = for_each_item(
                property.value, [&](std::string_view item) -> std::expected<void, ProviderError> {
                    const auto instant = parse_date_time(property, item, default_zone);
                    if (!instant) return std::unexpected(instant.error());
                    if (is_start) {
                        text += "DTSTART;TZID=";
                        text += event_zone.name();
                        text += ':';
                        text += format_local_date_time(event_zone.local_seconds(*instant));
                    } else {
                        text += property.name;
                        text += ':';
                        text += format_utc(*instant);
                    }
                    text += '\n';
                    return {};
                });
            if (!added) return std::unexpected(std::move(added.error()));
        } else if (property.name == "RRULE") {
            has_rrule = true;
            auto line = expander_rrule(property.value, dtstart, default_zone);
            if (!line) return std::unexpected(std::move(line.error()));
            text += *line;
            text += '\n';
        }
    }
    // A single event expands to exactly its start (and its RDATEs).
    if (!has_rrule) text += "RRULE:FREQ=DAILY;COUNT=1\n";
    return text;
}

std::expected<RecurrenceIdTemplate, ProviderError> build_template(const Property& source,
                                                                  const TimeZone& default_zone) {
    const auto tzid = tzid_parameter(source);
    TimeZone zone = default_zone;
    if (tzid) {
        const auto named = TimeZone::find(*tzid);
        if (!named) return invalid("Unsupported recurrence timezone");
        zone = *named;
    }
    if (source.value.size() == 8)
        return RecurrenceIdTemplate{"RECURRENCE-ID;VALUE=DATE:", zone, RecurrenceIdTemplate::Format::Date};
    if (!source.value.empty() && source.value.back() == 'Z')
        return RecurrenceIdTemplate{"RECURRENCE-ID:", TimeZone::utc(),
                                    RecurrenceIdTemplate::Format::UtcDateTime};
    if (tzid)
        return RecurrenceIdTemplate{"RECURRENCE-ID;TZID=" + std::string(*tzid) + ":", zone,
                                    RecurrenceIdTemplate::Format::LocalDateTime};
    return RecurrenceIdTemplate{"RECURRENCE-ID:", zone, RecurrenceIdTemplate::Format::LocalDateTime};
}

// Whole days from the local date of `start` to that of `end`, both in `zone`.
std::uint64_t local_days_between(text::Instant start, text::Instant end, const TimeZone& zone) {
    const auto day = [&zone](text::Instant instant) {
        const std::int64_t local = zone.local_seconds(instant);
        return local / 86'400 - (local % 86'400 < 0 ? 1 : 0);
    };
    const std::int64_t days = day(end) - day(start);
    return days < 0 ? 0 : static_cast<std::uint64_t>(days);
}

std::expected<IcalEvent, ProviderError> build_event(const Component& vevent, const TimeZone& default_zone) {
    IcalEvent event;
    event.uid = first_value(vevent, "UID");
    if (event.uid.empty()) return invalid("Event UID is required");

    const Property* dtstart = first_property(vevent, "DTSTART");
    if (dtstart == nullptr) return invalid("Event DTSTART is required");
    const auto start = parse_date_time(*dtstart, default_zone);
    if (!start) return std::unexpected(start.error());
    event.start = *start;

    TimeZone event_zone = default_zone;
    if (!dtstart->value.empty() && dtstart->value.back() == 'Z') {
        event_zone = TimeZone::utc();
    } else if (const auto tzid = tzid_parameter(*dtstart)) {
        const auto named = TimeZone::find(*tzid);
        if (!named) return invalid("Unsupported iCalendar timezone");
        event_zone = *named;
    }
    event.all_day = dtstart->value.size() == 8;

    const Property* dtend = first_property(vevent, "DTEND");
    const Property* duration = first_property(vevent, "DURATION");
    if (dtend != nullptr && duration != nullptr) return invalid("Use either DTEND or DURATION");
    if (dtend != nullptr) {
        if ((dtend->value.size() == 8) != event.all_day)
            return invalid("DTSTART and DTEND must use the same value type");
        const auto end = parse_date_time(*dtend, default_zone);
        if (!end) return std::unexpected(end.error());
        if (!(*end > event.start)) return invalid("DTEND must follow DTSTART");
        if (event.all_day) {
            event.span = EventSpan{
                EventSpan::Nominal{event_zone, local_days_between(event.start, *end, event_zone), 0}};
        } else {
            // Both instants lie within the years 0000 to 9999, so the difference fits.
            std::int64_t seconds = end->unix_seconds() - event.start.unix_seconds();
            std::int64_t nanos = std::int64_t{end->nanoseconds()} - std::int64_t{event.start.nanoseconds()};
            if (nanos < 0) {
                nanos += 1'000'000'000;
                --seconds;
            }
            event.span = EventSpan{EventSpan::Exact{seconds, static_cast<std::uint32_t>(nanos)}};
        }
    } else if (duration != nullptr) {
        auto span = parse_duration(duration->value, event_zone, event.all_day);
        if (!span) return std::unexpected(std::move(span.error()));
        event.span = std::move(*span);
    } else if (event.all_day) {
        event.span = EventSpan{EventSpan::Nominal{event_zone, 1, 0}};
    } else {
        event.span = EventSpan{EventSpan::Exact{}};
    }
    const auto end = add_span(event.start, event.span);
    if (!end) return std::unexpected(end.error());
    event.end = *end;

    const Property* recurrence_id = first_property(vevent, "RECURRENCE-ID");
    if (recurrence_id != nullptr) {
        const auto instant = parse_date_time(*recurrence_id, default_zone);
        if (!instant) return std::unexpected(instant.error());
        event.recurrence_id = *instant;
    }
    return event;
}

// Steps after the duplicate check: the recurrence text, the size, the template and the metadata.
std::expected<void, ProviderError> complete_event(IcalEvent& event, const Component& vevent,
                                                  const TimeZone& default_zone) {
    const Property& dtstart = *first_property(vevent, "DTSTART");
    TimeZone event_zone = default_zone;
    if (!dtstart.value.empty() && dtstart.value.back() == 'Z')
        event_zone = TimeZone::utc();
    else if (const auto tzid = tzid_parameter(dtstart))
        event_zone = *TimeZone::find(*tzid);  // checked while building the event

    auto recurrence_text = build_recurrence_text(vevent, dtstart, event_zone, default_zone);
    if (!recurrence_text) return std::unexpected(std::move(recurrence_text.error()));
    event.recurrence_text = std::move(*recurrence_text);

    // The writer puts nothing around the event but these two lines, so the event is not copied
    // into a calendar of its own just to be measured.
    constexpr std::string_view envelope = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    event.text_size = write_calendar(vevent).size() + envelope.size();

    const Property* recurrence_id = first_property(vevent, "RECURRENCE-ID");
    auto recurrence_id_template =
        build_template(recurrence_id != nullptr ? *recurrence_id : dtstart, default_zone);
    if (!recurrence_id_template) return std::unexpected(std::move(recurrence_id_template.error()));
    event.recurrence_id_template = std::move(*recurrence_id_template);
    if (event.recurrence_id)
        event.recurrence_id_line = write_recurrence_id(event.recurrence_id_template, *event.recurrence_id);

    event.metadata = event_metadata(vevent, default_zone);

    event.range_or_exrule = has_property(vevent, "EXRULE") ||
                            (recurrence_id != nullptr &&
                             std::any_of(recurrence_id->parameters.begin(), recurrence_id->parameters.end(),
                                         [](const Parameter& p) { return p.name == "RANGE"; }));
    event.recurring = has_property(vevent, "RRULE") || has_property(vevent, "RDATE");
    event.title = first_value(vevent, "SUMMARY");
    event.description = first_value(vevent, "DESCRIPTION");
    event.location = first_value(vevent, "LOCATION");
    if (const auto tzid = tzid_parameter(dtstart)) event.tz = std::string(*tzid);
    event.cancelled = first_value(vevent, "STATUS") == "CANCELLED";
    return {};
}

// The TZID of every date property whose values are all DATEs, removed in the all-day events (a
// DATE in an event that starts at a time is read as that day's midnight in the zone, as before).
void drop_zones_of_dates(Component& calendar) {
    static constexpr std::string_view dated[] = {"DTSTART", "DTEND", "RECURRENCE-ID", "RDATE", "EXDATE"};
    for (Component& component : calendar.components) {
        if (component.name != "VEVENT") continue;
        const Property* start = first_property(component, "DTSTART");
        if (start == nullptr || start->value.size() != 8) continue;
        for (Property& property : component.properties) {
            if (std::none_of(std::begin(dated), std::end(dated), [&](std::string_view name) {
                    return text::equals_ignoring_ascii_case(property.name, name);
                }))
                continue;
            const auto values = text::split(property.value, ',');
            if (!std::all_of(values.begin(), values.end(), [](std::string_view v) { return v.size() == 8; }))
                continue;
            std::erase_if(property.parameters, [](const Parameter& p) {
                return text::equals_ignoring_ascii_case(p.name, "TZID");
            });
        }
    }
}

}  // namespace

namespace detail {

std::expected<CalendarDocument, ProviderError> parse_with_names(std::string_view text,
                                                                const TimeZone& default_zone, NameCase which,
                                                                DateZones date_zones) {
    if (text.size() > max_calendar_bytes)
        return std::unexpected(ProviderError::too_large(max_calendar_bytes));

    // Component names are case-insensitive (RFC 5545 section 2), as the reader already takes them.
    const std::string unfolded = unfold(text);
    const std::string_view envelope = trimmed(unfolded);
    if (!text::starts_with_ignoring_ascii_case(envelope, "BEGIN:VCALENDAR") ||
        !ends_with_ignoring_case(envelope, "END:VCALENDAR"))
        return invalid("Expected one complete VCALENDAR");
    if (auto nesting = check_nesting(unfolded, calendar_nesting); !nesting)
        return std::unexpected(std::move(nesting.error()));

    auto calendar = read_calendar(unfolded);
    if (!calendar) return invalid("Invalid iCalendar syntax");
    upper_case_names(*calendar, which);
    if (date_zones == DateZones::ignored) drop_zones_of_dates(*calendar);
    if (auto renamed = embedded_zones::rename_embedded_zones(calendar->components); !renamed)
        return std::unexpected(std::move(renamed.error()));

    CalendarDocument document;
    std::set<std::pair<std::string, std::optional<text::Instant>>> seen;
    for (const Component& component : calendar->components) {
        if (component.name != "VEVENT") continue;
        auto event = build_event(component, default_zone);
        if (!event) return std::unexpected(std::move(event.error()));
        if (!seen.emplace(event->uid, event->recurrence_id).second)
            return invalid("Duplicate event UID and recurrence ID");
        if (auto completed = complete_event(*event, component, default_zone); !completed)
            return std::unexpected(std::move(completed.error()));
        document.events.push_back(std::move(*event));
    }
    if (document.events.empty()) return invalid("Calendar contains no events");
    document.source = std::string(text);
    document.default_zone = default_zone;
    return document;
}

}  // namespace detail

std::expected<CalendarDocument, ProviderError> parse(std::string_view text, const TimeZone& default_zone) {
    return detail::parse_with_names(text, default_zone, detail::NameCase::components);
}

}  // namespace quorvane::ical
