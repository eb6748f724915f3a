// One Graph event object written as iCalendar text, and a calendar object as the shared record.

#include "quorvane/graph/calendar.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/time_zone.hpp>
#include <quorvane/mime/parse.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/vcard/text_escape.hpp>

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <vector>

namespace quorvane::graph::calendar {

namespace {

std::string string_or_empty(const json::Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr ? *text : std::string();
}

bool is_html_body(const json::Value& event) {
    const std::string* type = event["body"]["contentType"].as_string();
    return type != nullptr && text::equals_ignoring_ascii_case(*type, "html");
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string_view participation(const json::Value& attendee) {
    const std::string response = string_or_empty(attendee["status"]["response"]);
    if (response == "tentativelyAccepted") return "TENTATIVE";
    if (response == "accepted") return "ACCEPTED";
    if (response == "declined") return "DECLINED";
    return "NEEDS-ACTION";
}

}  // namespace

std::string uid_property_expansion() {
    return fmt::format("singleValueExtendedProperties($filter=id eq '{}')", uid_property_id);
}

std::expected<contracts::RemoteCalendar, ProviderError> calendar_from_json(contracts::LocalId account,
                                                                           const json::Value& value) {
    if (!value.is_object()) return std::unexpected(invalid());
    auto id = string(value, "id");
    if (!id) return std::unexpected(id.error());
    auto name = string(value, "name");
    if (!name) return std::unexpected(name.error());
    const std::string colour = string_or_empty(value["hexColor"]);
    const std::string* owner = value["owner"]["address"].as_string();
    return contracts::RemoteCalendar{
        .remote =
            contracts::RemoteRef{
                .account_id = account, .remote_id = std::move(*id), .remote_rev = std::nullopt},
        .name = std::move(*name),
        .colour = colour.empty() ? std::string(default_colour) : colour,
        .owner = owner != nullptr ? std::optional(*owner) : std::nullopt,
        .is_default = value["isDefaultCalendar"].as_bool().value_or(false),
        .writable = value["canEdit"].as_bool().value_or(false),
        .shared = false,
    };
}

bool is_series_master(const json::Value& type) {
    const std::string* text = type.as_string();
    return text != nullptr && *text == "seriesMaster";
}

std::expected<text::Instant, ProviderError> utc_date_time(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(invalid());
    const std::string* zone = value["timeZone"].as_string();
    if (zone == nullptr || (*zone != "UTC" && *zone != "Etc/UTC")) return std::unexpected(invalid());
    const std::string* text = value["dateTime"].as_string();
    if (text == nullptr) return std::unexpected(invalid());
    // 2024-03-01T10:00:00, then an optional fraction (Graph writes seven digits) and nothing else.
    const std::string_view t = *text;
    if (t.size() < 19 || !all_digits(t.substr(0, 4)) || t[4] != '-' || !all_digits(t.substr(5, 2)) ||
        t[7] != '-' || !all_digits(t.substr(8, 2)) || t[10] != 'T' || !all_digits(t.substr(11, 2)) ||
        t[13] != ':' || !all_digits(t.substr(14, 2)) || t[16] != ':' || !all_digits(t.substr(17, 2)))
        return std::unexpected(invalid());
    std::string_view fraction = t.substr(19);
    if (!fraction.empty() && (fraction.front() != '.' || !all_digits(fraction.substr(1))))
        return std::unexpected(invalid());
    // The instant keeps nanoseconds; further digits cannot change the written value.
    if (fraction.size() > 10) fraction = fraction.substr(0, 10);
    auto instant = text::parse_rfc3339(std::string(t.substr(0, 19)) + std::string(fraction) + "Z");
    if (!instant) return std::unexpected(invalid());
    return *instant;
}

std::string date_property(std::string_view name, bool all_day, text::Instant instant) {
    // "2024-03-01T10:00:00Z" and the like; the digits are taken from it.
    const std::string rfc = text::format_rfc3339(instant);
    std::string date = rfc.substr(0, 4) + rfc.substr(5, 2) + rfc.substr(8, 2);
    if (all_day) return fmt::format("{};VALUE=DATE:{}", name, date);
    return fmt::format("{}:{}T{}{}{}Z", name, date, rfc.substr(11, 2), rfc.substr(14, 2), rfc.substr(17, 2));
}

// RFC 5545 section 3.3.11 escapes TEXT as RFC 6350 section 3.4 does vCard TEXT: one rule, one writer.
std::string escape_text(std::string_view text) {
    return vcard::escape_text(text);
}

std::string escape_param(std::string_view text) {
    // The parameter writer adds the quotes only where the value needs them; the converter always
    // writes them itself.
    std::string written = ical::write_parameter_value(text);
    if (written.size() >= 2 && written.front() == '"' && written.back() == '"')
        written = written.substr(1, written.size() - 2);
    return written;
}

std::expected<std::string, ProviderError> event_description(const json::Value& event) {
    std::string content = string_or_empty(event["body"]["content"]);
    if (!is_html_body(event)) return content;
    const std::string message =
        "Content-Type: text/html; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n" + std::move(content);
    const contracts::RemoteRef placeholder{.account_id = *contracts::LocalId::from_row_id(1),
                                           .remote_id = "calendar",
                                           .remote_rev = std::nullopt};
    const auto now = text::Instant::from_system(std::chrono::system_clock::now()).value_or(text::Instant{});
    const contracts::MessageMeta meta{.received_at = now, .flags = {}, .keywords = {}};
    auto parsed = mime::parse(std::as_bytes(std::span(message.data(), message.size())), placeholder, meta);
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(parsed->text);
}

std::expected<contracts::RemoteEvent, ProviderError> calendar_event(contracts::LocalId account,
                                                                    const json::Value& event) {
    if (!event.is_object()) return std::unexpected(invalid());
    auto id = string(event, "id");
    if (!id) return std::unexpected(id.error());

    std::optional<std::string> uid;
    if (const auto* properties = event["singleValueExtendedProperties"].as_array()) {
        for (const auto& property : *properties) {
            const std::string* property_id = property["id"].as_string();
            if (!property.is_object() || property_id == nullptr || *property_id != uid_property_id) continue;
            if (const std::string* value = property["value"].as_string()) uid = *value;
            break;
        }
    }
    auto ical_uid = string(event, "iCalUId");
    if (!ical_uid) return std::unexpected(ical_uid.error());
    if (!uid) uid = std::move(*ical_uid);

    auto start = utc_date_time(event["start"]);
    if (!start) return std::unexpected(start.error());
    auto end = utc_date_time(event["end"]);
    if (!end) return std::unexpected(end.error());
    const auto all_day = event["isAllDay"].as_bool();
    if (!all_day) return std::unexpected(invalid());
    auto description = event_description(event);
    if (!description) return std::unexpected(description.error());

    const std::string show_as = string_or_empty(event["showAs"]);
    const bool cancelled = event["isCancelled"].as_bool() == true;
    std::vector<std::string> lines{
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//Quorvane//Microsoft Graph//EN",
        "BEGIN:VEVENT",
        "UID:" + escape_text(*uid),
        date_property("DTSTART", *all_day, *start),
        date_property("DTEND", *all_day, *end),
        "SUMMARY:" + escape_text(string_or_empty(event["subject"])),
        "DESCRIPTION:" + escape_text(*description),
        "LOCATION:" + escape_text(string_or_empty(event["location"]["displayName"])),
        std::string("STATUS:") + (cancelled                ? "CANCELLED"
                                  : show_as == "tentative" ? "TENTATIVE"
                                                           : "CONFIRMED"),
        std::string("TRANSP:") + (show_as == "free" ? "TRANSPARENT" : "OPAQUE"),
    };
    if (is_html_body(event))
        lines.push_back("X-ALT-DESC;FMTTYPE=text/html:" +
                        escape_text(string_or_empty(event["body"]["content"])));
    const std::string sensitivity = string_or_empty(event["sensitivity"]);
    if (sensitivity == "confidential") lines.emplace_back("CLASS:CONFIDENTIAL");
    if (sensitivity == "private") lines.emplace_back("CLASS:PRIVATE");

    // Addresses are written as they are, after the check that they cannot end the line.
    const json::Value& organizer = event["organizer"]["emailAddress"];
    if (const std::string* address = organizer["address"].as_string()) {
        if (contains_control(*address)) return std::unexpected(invalid());
        lines.push_back(fmt::format("ORGANIZER;CN=\"{}\":mailto:{}",
                                    escape_param(string_or_empty(organizer["name"])), *address));
    }
    if (const auto* attendees = event["attendees"].as_array()) {
        for (const auto& attendee : *attendees) {
            const json::Value& email = attendee["emailAddress"];
            const std::string* address = email["address"].as_string();
            if (address == nullptr || address->empty()) continue;
            if (contains_control(*address)) return std::unexpected(invalid());
            const std::string role =
                string_or_empty(attendee["type"]) == "optional" ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT";
            lines.push_back(fmt::format("ATTENDEE;CN=\"{}\";ROLE={};PARTSTAT={}:mailto:{}",
                                        escape_param(string_or_empty(email["name"])), role,
                                        participation(attendee), *address));
        }
    }
    if (event["isReminderOn"].as_bool() == true) {
        const auto minutes = event["reminderMinutesBeforeStart"].as_u64();
        if (!minutes || *minutes > max_reminder_minutes) return std::unexpected(invalid());
        lines.insert(lines.end(), {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Reminder",
                                   fmt::format("TRIGGER:-PT{}M", *minutes), "END:VALARM"});
    }
    const std::string* meeting = event["onlineMeeting"]["joinUrl"].as_string();
    if (meeting == nullptr) meeting = event["onlineMeetingUrl"].as_string();
    if (meeting != nullptr) {
        if (contains_line_break(*meeting)) return std::unexpected(invalid());
        lines.push_back("CONFERENCE;VALUE=URI:" + *meeting);
    }
    const std::string type = string_or_empty(event["type"]);
    if (type == "occurrence" || type == "exception") lines.push_back(std::string(occurrence_mark) + "TRUE");
    lines.emplace_back("END:VEVENT");
    lines.emplace_back("END:VCALENDAR");

    std::string ical;
    for (const auto& line : lines) {
        ical += line;
        ical += "\r\n";
    }
    auto checked = ical::parse(ical, ical::TimeZone::utc());
    if (!checked) return std::unexpected(checked.error());
    const std::string* change_key = event["changeKey"].as_string();
    return contracts::RemoteEvent{
        .remote = contracts::RemoteRef{.account_id = account,
                                       .remote_id = std::move(*id),
                                       .remote_rev =
                                           change_key != nullptr ? std::optional(*change_key) : std::nullopt},
        .uid = std::move(*uid),
        .ical = std::move(ical),
    };
}

}  // namespace quorvane::graph::calendar
