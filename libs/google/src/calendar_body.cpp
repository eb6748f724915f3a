// VEVENT text to the JSON body of a Google event.

#include "quorvane/google/calendar_convert.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/reader.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/instant.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>

namespace quorvane::google::calendar {

namespace {

using contracts::AttendeeRole;
using contracts::EventStatus;
using contracts::ParticipationStatus;
using contracts::Transparency;

// Every property name Google keeps, or that only frames or dates what it keeps. Anything else
// would be lost on the way in, so the whole event is refused instead.
constexpr std::array<std::string_view, 32> gcal_kept_properties{
    "BEGIN",      "END",       "VERSION",       "PRODID",       "CALSCALE", "METHOD",      "UID",
    "DTSTAMP",    "CREATED",   "LAST-MODIFIED", "SEQUENCE",     "SUMMARY",  "DESCRIPTION", "LOCATION",
    "DTSTART",    "DTEND",     "DURATION",      "RRULE",        "RDATE",    "EXDATE",      "STATUS",
    "TRANSP",     "ORGANIZER", "ATTENDEE",      "ACTION",       "TRIGGER",  "TZID",        "TZOFFSETFROM",
    "TZOFFSETTO", "TZNAME",    "URL",           "X-WR-TIMEZONE"};

// The unfolded lines of a text, without their CR LF; a final line break starts no further line.
std::vector<std::string_view> gcal_lines(std::string_view unfolded) {
    std::vector<std::string_view> lines;
    while (!unfolded.empty()) {
        const auto end = unfolded.find('\n');
        std::string_view line = unfolded.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        unfolded.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view gcal_property_name(std::string_view line) {
    return line.substr(0, line.find_first_of(":;"));
}

// The RRULE, RDATE and EXDATE lines written directly in the VEVENT, as written; none when an RRULE
// has parameters, which Google's recurrence lines do not carry: the event's reader takes such a
// line as its rule, so leaving it out would make a single event of the series. The event's name is
// read in any letter case, as the reader reads "BEGIN:Vevent".
std::optional<std::vector<std::string>> gcal_recurrence_lines(std::span<const std::string_view> lines) {
    std::vector<std::string_view> open;
    std::vector<std::string> out;
    for (const auto line : lines) {
        if (line.starts_with("BEGIN:")) {
            open.push_back(line.substr(6));
        } else if (line.starts_with("END:")) {
            if (!open.empty()) open.pop_back();
        } else if (!open.empty() && text::equals_ignoring_ascii_case(open.back(), "VEVENT")) {
            if (line.starts_with("RRULE;")) return std::nullopt;
            if (line.starts_with("RRULE:") || line.starts_with("RDATE:") || line.starts_with("RDATE;") ||
                line.starts_with("EXDATE:") || line.starts_with("EXDATE;"))
                out.emplace_back(line);
        }
    }
    return out;
}

json::Value gcal_name_or_null(const std::optional<std::string>& name) {
    return name ? json::Value(*name) : json::Value(nullptr);
}

}  // namespace

std::expected<json::Value, ProviderError> event_time(const ical::IcalEvent& event, text::Instant instant) {
    if (event.all_day) {
        const std::string date = ical::format_local_date(instant.unix_seconds());
        return json::Value(json::Value::Object{
            {"date", json::Value(date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2))}});
    }
    const std::string zone = event.tz.value_or("UTC");
    if (!ical::TimeZone::find(zone))
        return std::unexpected(ProviderError::unsupported("Writing a non-IANA Google timezone"));
    std::string written = text::format_rfc3339(instant);
    written.pop_back();  // the "Z"
    written += "+00:00";
    return json::Value(
        json::Value::Object{{"dateTime", json::Value(std::move(written))}, {"timeZone", json::Value(zone)}});
}

std::expected<json::Value, ProviderError> attendee_json(const contracts::Attendee& attendee) {
    const char* status = "needsAction";
    switch (attendee.partstat) {
        case ParticipationStatus::Accepted:
            status = "accepted";
            break;
        case ParticipationStatus::Declined:
            status = "declined";
            break;
        case ParticipationStatus::Tentative:
            status = "tentative";
            break;
        case ParticipationStatus::NeedsAction:
            break;
        case ParticipationStatus::Delegated:
            return std::unexpected(ProviderError::unsupported("Delegated Google attendance"));
    }
    const bool optional =
        attendee.role == AttendeeRole::Optional || attendee.role == AttendeeRole::NonParticipant;
    return json::Value(json::Value::Object{{"email", json::Value(attendee.address.email)},
                                           {"displayName", gcal_name_or_null(attendee.address.name)},
                                           {"optional", json::Value(optional)},
                                           {"responseStatus", json::Value(status)}});
}

json::Value reminder_overrides(std::span<const contracts::Reminder> reminders) {
    json::Value::Array overrides;
    for (const auto& reminder : reminders)
        overrides.emplace_back(json::Value::Object{{"method", json::Value("popup")},
                                                   {"minutes", json::Value(reminder.minutes_before)}});
    return json::Value(std::move(overrides));
}

std::expected<EventBody, ProviderError> event_body(std::string_view text) {
    auto document = ical::parse(text, ical::TimeZone::utc());
    if (!document) return std::unexpected(std::move(document.error()));
    if (document->events.size() != 1 || document->events.front().recurrence_id)
        return std::unexpected(
            ProviderError::unsupported("Editing or importing a Google series with detached exceptions"));
    const ical::IcalEvent& event = document->events.front();
    if (!event.metadata) return std::unexpected(event.metadata.error());
    const ical::EventMetadata& metadata = *event.metadata;
    if (!metadata.attachments.empty())
        return std::unexpected(
            ProviderError::unsupported("Adding calendar attachments through Google Drive"));

    json::Value::Array attendees;
    for (const auto& attendee : metadata.attendees) {
        auto converted = attendee_json(attendee);
        if (!converted) return std::unexpected(std::move(converted.error()));
        attendees.push_back(std::move(*converted));
    }

    const std::string unfolded = ical::unfold(text);
    const std::vector<std::string_view> lines = gcal_lines(unfolded);
    std::optional<std::vector<std::string>> recurrence = gcal_recurrence_lines(lines);
    if (!recurrence)
        return std::unexpected(
            ProviderError::unsupported("This calendar property cannot be represented by Google safely"));

    // An alarm after the start has no Google form either: Google counts minutes before it.
    const bool reminders_fit =
        metadata.reminders.size() <= max_reminders &&
        std::ranges::all_of(metadata.reminders, [](const contracts::Reminder& r) {
            return r.minutes_before >= 0 &&
                   static_cast<std::uint64_t>(r.minutes_before) <= max_reminder_minutes;
        });
    if (!reminders_fit)
        return std::unexpected(
            ProviderError::unsupported("Google supports up to five reminders within four weeks"));

    for (const auto line : lines) {
        if (line.empty()) continue;
        const std::string_view name = gcal_property_name(line);
        if (std::ranges::find(gcal_kept_properties, name) == gcal_kept_properties.end())
            return std::unexpected(
                ProviderError::unsupported("This calendar property cannot be represented by Google safely"));
    }

    auto start = event_time(event, event.start);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = event_time(event, event.end);
    if (!end) return std::unexpected(std::move(end.error()));

    json::Value::Array recurrence_texts;
    for (auto& line : *recurrence)
        recurrence_texts.emplace_back(std::move(line));
    const char* status = metadata.status == EventStatus::Tentative   ? "tentative"
                         : metadata.status == EventStatus::Cancelled ? "cancelled"
                                                                     : "confirmed";
    json::Value::Object body{
        {"summary", json::Value(event.title)},
        {"description", json::Value(event.description)},
        {"location", json::Value(event.location)},
        {"start", std::move(*start)},
        {"end", std::move(*end)},
        {"attendees", json::Value(std::move(attendees))},
        {"recurrence", json::Value(std::move(recurrence_texts))},
        {"status", json::Value(status)},
        {"transparency", json::Value(metadata.transparency == Transparency::Busy ? "opaque" : "transparent")},
        {"reminders",
         json::Value(json::Value::Object{{"useDefault", json::Value(false)},
                                         {"overrides", reminder_overrides(metadata.reminders)}})},
    };
    if (metadata.organizer)
        body.emplace("organizer", json::Value(json::Value::Object{
                                      {"email", json::Value(metadata.organizer->email)},
                                      {"displayName", gcal_name_or_null(metadata.organizer->name)}}));
    return EventBody{.uid = event.uid, .body = json::Value(std::move(body))};
}

}  // namespace quorvane::google::calendar
