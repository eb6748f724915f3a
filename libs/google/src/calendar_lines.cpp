// Google event resource to VEVENT content lines.

#include "quorvane/google/calendar_convert.hpp"

#include <quorvane/google/readers.hpp>
#include <quorvane/ical/date_time.hpp>
#include <quorvane/text/instant.hpp>

#include <cctype>
#include <charconv>

namespace quorvane::google::calendar {

namespace {

constexpr std::string_view gcal_invalid_recurrence = "Invalid Google recurrence";
constexpr std::string_view gcal_invalid_all_day_end = "Invalid Google all-day recurrence end";

bool gcal_has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

const json::Value* gcal_object_member(const json::Value& value, std::string_view member) {
    const json::Value* found = value.find(member);
    return found != nullptr && found->is_object() ? found : nullptr;
}

const std::string* gcal_string_member(const json::Value& value, std::string_view member) {
    const json::Value* found = value.find(member);
    return found != nullptr ? found->as_string() : nullptr;
}

// Google names UTC itself as a zone ("UTC" for events written in UTC); such a time is written in the
// UTC form, so that an event written in UTC reads back as UTC rather than as a zone of that name.
bool gcal_utc_name(std::string_view name) {
    for (const auto alias :
         {"UTC", "Etc/UTC", "UCT", "Etc/UCT", "Universal", "Etc/Universal", "Zulu", "Etc/Zulu"})
        if (name == alias) return true;
    return false;
}

bool gcal_true(const json::Value& value, std::string_view member) {
    const json::Value* found = value.find(member);
    return found != nullptr && found->as_bool() == std::optional<bool>(true);
}

// "YYYY-MM-DD" with a real calendar date, as local seconds of its midnight.
std::optional<std::int64_t> gcal_read_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    std::string compact;
    compact.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
    const auto value = ical::read_date_time_value(compact);
    if (!value || value->form != ical::DateTimeValue::Form::Date) return std::nullopt;
    return value->seconds;
}

// RFC 3339 as Google writes it; the date and time must also be a calendar date and a time of day.
std::optional<text::Instant> gcal_read_instant(std::string_view text) {
    auto instant = text::parse_rfc3339(text);
    if (!instant) return std::nullopt;
    return *instant;
}

// An all-day rule's date-time UNTIL as the date it falls on in the event's zone: the reader refuses
// an UNTIL whose value type differs from that of DTSTART.
std::expected<std::string, ProviderError> gcal_all_day_rule(std::string_view rule, const json::Value& start,
                                                            const std::optional<std::string>& default_zone) {
    std::string out = "RRULE:";
    std::string_view rest = rule.substr(6);
    bool first = true;
    while (true) {
        const auto semicolon = rest.find(';');
        const std::string_view part = rest.substr(0, semicolon);
        if (!first) out += ';';
        first = false;
        if (part.starts_with("UNTIL=") && part.size() - 6 != 8) {
            const std::string_view value = part.substr(6);
            const auto parsed = ical::read_date_time_value(value);
            if (!parsed || parsed->form != ical::DateTimeValue::Form::Utc ||
                ical::format_local_date_time(parsed->seconds) + "Z" != value)
                return std::unexpected(invalid(gcal_invalid_all_day_end));
            const std::string* named = gcal_string_member(start, "timeZone");
            std::optional<ical::TimeZone> zone;
            if (named != nullptr)
                zone = zone_by_name(*named);
            else if (default_zone)
                zone = zone_by_name(*default_zone);
            const auto instant = text::Instant::from_unix(parsed->seconds);
            if (!zone || !instant)
                return std::unexpected(invalid("Unknown Google all-day recurrence timezone"));
            out += "UNTIL=" + ical::format_local_date(zone->local_seconds(*instant));
        } else {
            out += part;
        }
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return out;
}

std::string gcal_partstat(const json::Value& attendee) {
    const std::string status = text(attendee, "responseStatus");
    if (status == "accepted") return "ACCEPTED";
    if (status == "declined") return "DECLINED";
    if (status == "tentative") return "TENTATIVE";
    return "NEEDS-ACTION";
}

std::expected<void, ProviderError> gcal_reminder_lines(const json::Value& event,
                                                       std::span<const json::Value> default_reminders,
                                                       std::vector<std::string>& lines) {
    const json::Value* reminders = gcal_object_member(event, "reminders");
    if (reminders == nullptr) return {};
    const std::span<const json::Value> chosen =
        gcal_true(*reminders, "useDefault") ? default_reminders : array(*reminders, "overrides");
    for (const auto& reminder : chosen) {
        const std::string* method = reminder.is_object() ? gcal_string_member(reminder, "method") : nullptr;
        if (method == nullptr || *method != "popup") continue;  // e-mail and SMS reminders stay with Google
        const json::Value* minutes = reminder.find("minutes");
        const auto count = minutes != nullptr ? minutes->as_u64() : std::nullopt;
        if (!count || *count > max_reminder_minutes)
            return std::unexpected(invalid("Invalid Google reminder"));
        lines.emplace_back("BEGIN:VALARM");
        lines.emplace_back("ACTION:DISPLAY");
        lines.emplace_back("DESCRIPTION:Reminder");
        lines.push_back("TRIGGER:-PT" + std::to_string(*count) + "M");
        lines.emplace_back("END:VALARM");
    }
    return {};
}

}  // namespace

std::optional<ical::TimeZone> zone_by_name(std::string_view name) {
    if (auto zone = ical::TimeZone::find(name)) return zone;
    // Google's "GMT+05:00" names; the Etc zones count hours west of Greenwich.
    if (name.size() != 9 || !name.starts_with("GMT") || (name[3] != '+' && name[3] != '-') ||
        name.substr(6) != ":00")
        return std::nullopt;
    int hours = 0;
    const char* digits = name.data() + 4;
    if (!std::isdigit(static_cast<unsigned char>(digits[0])) ||
        !std::isdigit(static_cast<unsigned char>(digits[1])))
        return std::nullopt;
    std::from_chars(digits, digits + 2, hours);
    const std::string etc = std::string("Etc/GMT") + (name[3] == '+' ? '-' : '+') + std::to_string(hours);
    return ical::TimeZone::find(etc);
}

std::string param_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '^')
            out += "^^";
        else if (c == '"')
            out += "^'";
        else if (c == '\r')
            continue;
        else if (c == '\n')
            out += "^n";
        else
            out += c;
    }
    return out;
}

std::expected<std::string_view, ProviderError> checked_address(std::string_view address) {
    if (address.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return std::unexpected(invalid("Invalid Google attendee"));
    return address;
}

std::expected<std::string, ProviderError> time_property(std::string_view name, const json::Value& value,
                                                        bool recurring) {
    if (!value.is_object()) return std::unexpected(invalid(incomplete_response));
    std::string line(name);
    if (const std::string* date = gcal_string_member(value, "date")) {
        const auto midnight = gcal_read_date(*date);
        if (!midnight) return std::unexpected(invalid("Invalid Google calendar date"));
        return line + ";VALUE=DATE:" + ical::format_local_date(*midnight);
    }
    const std::string* written = gcal_string_member(value, "dateTime");
    if (written == nullptr || written->empty()) return std::unexpected(invalid(incomplete_response));
    const auto instant = gcal_read_instant(*written);
    if (!instant) return std::unexpected(invalid("Invalid Google calendar time"));
    if (const std::string* zone_name = gcal_string_member(value, "timeZone");
        zone_name != nullptr && !gcal_utc_name(*zone_name)) {
        std::string_view problem;
        if (const auto zone = zone_by_name(*zone_name)) {
            const std::int64_t local = zone->local_seconds(*instant);
            const ical::LocalResolution resolved = zone->resolve(local);
            if (resolved.kind != ical::LocalResolution::Kind::Gap &&
                resolved.earlier == instant->unix_seconds())
                return line + ";TZID=" + std::string(zone->name()) + ":" +
                       ical::format_local_date_time(local);
            problem = "Google recurrence starting in the second occurrence of a daylight-saving overlap";
        } else {
            problem = "Google recurrence with an unrecognized timezone";
        }
        if (recurring) return std::unexpected(ProviderError::unsupported(std::string(problem)));
    }
    return line + ":" + ical::format_local_date_time(instant->unix_seconds()) + "Z";
}

std::expected<std::vector<std::string>, ProviderError> event_lines(
    const json::Value& event, std::string_view uid, std::span<const json::Value> default_reminders,
    const std::optional<std::string>& default_zone) {
    const bool cancelled = text(event, "status") == "cancelled";
    const json::Value* original = gcal_object_member(event, "originalStartTime");
    const json::Value* start = gcal_object_member(event, "start");
    if (start == nullptr) start = original;
    const std::span<const json::Value> recurrence = array(event, "recurrence");
    const bool recurring = !recurrence.empty();
    static const json::Value nothing;

    auto dtstart = time_property("DTSTART", start != nullptr ? *start : nothing, recurring);
    if (!dtstart) return std::unexpected(std::move(dtstart.error()));

    std::vector<std::string> lines;
    lines.push_back("UID:" + escape(uid));
    lines.push_back(*dtstart);
    lines.push_back("SUMMARY:" + escape(text(event, "summary")));
    lines.push_back("DESCRIPTION:" + escape(text(event, "description")));
    lines.push_back("LOCATION:" + escape(text(event, "location")));
    const std::string status = text(event, "status");
    lines.push_back(std::string("STATUS:") + (cancelled               ? "CANCELLED"
                                              : status == "tentative" ? "TENTATIVE"
                                                                      : "CONFIRMED"));
    lines.push_back(std::string("TRANSP:") +
                    (text(event, "transparency") == "transparent" ? "TRANSPARENT" : "OPAQUE"));

    if (const json::Value* end = gcal_object_member(event, "end");
        end != nullptr && !gcal_true(event, "endTimeUnspecified")) {
        auto dtend = time_property("DTEND", *end, false);
        if (!dtend) return std::unexpected(std::move(dtend.error()));
        // A zero-length event is written without DTEND, as iCalendar has it.
        const std::string* start_time = gcal_string_member(*start, "dateTime");
        const std::string* end_time = gcal_string_member(*end, "dateTime");
        const auto from = start_time != nullptr ? gcal_read_instant(*start_time) : std::nullopt;
        const auto to = end_time != nullptr ? gcal_read_instant(*end_time) : std::nullopt;
        if (!(from && to && *from == *to)) lines.push_back(std::move(*dtend));
    }

    if (original != nullptr) {
        auto recurrence_id = time_property("RECURRENCE-ID", *original, false);
        if (!recurrence_id) return std::unexpected(std::move(recurrence_id.error()));
        lines.push_back(std::move(*recurrence_id));
    }

    if (const json::Value* organizer = gcal_object_member(event, "organizer")) {
        if (const std::string* email = gcal_string_member(*organizer, "email")) {
            if (email->empty()) return std::unexpected(invalid(incomplete_response));
            auto address = checked_address(*email);
            if (!address) return std::unexpected(std::move(address.error()));
            lines.push_back("ORGANIZER;CN=\"" + param_text(text(*organizer, "displayName")) +
                            "\":mailto:" + std::string(*address));
        }
    }

    for (const auto& attendee : array(event, "attendees")) {
        const std::string* email = attendee.is_object() ? gcal_string_member(attendee, "email") : nullptr;
        if (email == nullptr || email->empty()) return std::unexpected(invalid(incomplete_response));
        auto address = checked_address(*email);
        if (!address) return std::unexpected(std::move(address.error()));
        const char* role = gcal_true(attendee, "optional") ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT";
        lines.push_back("ATTENDEE;CN=\"" + param_text(text(attendee, "displayName")) + "\";ROLE=" + role +
                        ";PARTSTAT=" + gcal_partstat(attendee) +
                        ";RSVP=TRUE:mailto:" + std::string(*address));
    }

    const bool all_day = gcal_string_member(*start, "date") != nullptr;
    for (const auto& element : recurrence) {
        const std::string* rule = element.as_string();
        if (rule == nullptr || gcal_has_line_break(*rule) || rule->size() < 6)
            return std::unexpected(invalid(gcal_invalid_recurrence));
        const std::string_view written = *rule;
        const bool known = written.starts_with("RRULE:") || written.starts_with("RDATE:") ||
                           written.starts_with("RDATE;") || written.starts_with("EXDATE:") ||
                           written.starts_with("EXDATE;") || written.starts_with("EXRULE:");
        if (!known) return std::unexpected(invalid(gcal_invalid_recurrence));
        if (all_day && written.starts_with("RRULE:")) {
            auto rewritten = gcal_all_day_rule(written, *start, default_zone);
            if (!rewritten) return std::unexpected(std::move(rewritten.error()));
            lines.push_back(std::move(*rewritten));
        } else {
            lines.emplace_back(written);
        }
    }

    if (auto alarms = gcal_reminder_lines(event, default_reminders, lines); !alarms)
        return std::unexpected(std::move(alarms.error()));

    if (const std::string* link = gcal_string_member(event, "hangoutLink");
        link != nullptr && !gcal_has_line_break(*link))
        lines.push_back("URL:" + *link);

    for (const auto& attachment : array(event, "attachments")) {
        const std::string* url = attachment.is_object() ? gcal_string_member(attachment, "fileUrl") : nullptr;
        if (url == nullptr || gcal_has_line_break(*url)) continue;
        std::string type = text(attachment, "mimeType");
        std::erase_if(type, [](char c) { return c == ':' || c == ';' || c == '\r' || c == '\n'; });
        lines.push_back("ATTACH;FMTTYPE=" + type + ":" + *url);
    }
    return lines;
}

}  // namespace quorvane::google::calendar
