// Recurrence conversion (RRULE to Exchange's Recurrence element) and the field updates with which an
// existing calendar item is brought in line with a new version of its event.

#include <quorvane/ews/calendar.hpp>
#include <quorvane/ews/items.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/ical/time_zone.hpp>
#include <quorvane/ical/windows_zones.hpp>
#include <quorvane/text/civil.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace quorvane::ews::calendar_write {

namespace {

ProviderError rule_unsupported() {
    return ProviderError::unsupported("This recurrence cannot be represented by Exchange");
}

std::optional<std::uint32_t> rule_number(std::string_view text) {
    const auto value = xml::unsigned_decimal(text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

constexpr std::string_view month_names[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
constexpr std::string_view weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// The calendar date of an instant on the clock of `zone`.
struct LocalDate {
    text::civil::Date date;
    unsigned weekday = 0;  // 0 = Sunday
};

LocalDate local_date(const ical::TimeZone& zone, text::Instant instant) {
    const auto split = text::civil::day_and_second(zone.local_seconds(instant));
    return {text::civil::civil_from_days(split.day), text::civil::weekday_from_days(split.day)};
}

std::string date_text(const text::civil::Date& date) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::optional<ical::TimeZone> rule_zone(const ical::IcalEvent& event) {
    const std::string name = event.tz.value_or("UTC");
    if (auto found = ical::TimeZone::find(name)) return found;
    if (name == "UTC") return ical::TimeZone::utc();
    return std::nullopt;
}

// UNTIL as the local date of the rule's zone: a DATE as written, a UTC date-time converted.
std::optional<text::civil::Date> until_date(std::string_view value, const ical::TimeZone& zone) {
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const auto number = [](std::string_view s) {
        std::int64_t n = 0;
        for (char c : s)
            n = n * 10 + (c - '0');
        return n;
    };
    if (value.size() == 8) {
        if (!digits(value)) return std::nullopt;
        text::civil::Date date{number(value.substr(0, 4)), static_cast<unsigned>(number(value.substr(4, 2))),
                               static_cast<unsigned>(number(value.substr(6, 2)))};
        if (!text::civil::is_valid_date(date)) return std::nullopt;
        return date;
    }
    if (value.size() != 16 || value[8] != 'T' || value[15] != 'Z' || !digits(value.substr(0, 8)) ||
        !digits(value.substr(9, 6)))
        return std::nullopt;
    const std::string rfc =
        fmt::format("{}-{}-{}T{}:{}:{}Z", value.substr(0, 4), value.substr(4, 2), value.substr(6, 2),
                    value.substr(9, 2), value.substr(11, 2), value.substr(13, 2));
    auto instant = text::parse_rfc3339(rfc);
    if (!instant) return std::nullopt;
    return local_date(zone, *instant).date;
}

std::expected<std::string, ProviderError> relative_part(std::string_view byday,
                                                        const std::map<std::string, std::string>& parts) {
    if (byday.size() < 2 || byday.find(',') != std::string_view::npos)
        return std::unexpected(ProviderError::unsupported("Multiple relative monthly weekdays"));
    std::string_view day = byday;
    std::string index;
    if (byday.size() == 2) {
        const auto setpos = parts.find("BYSETPOS");
        if (setpos == parts.end()) return std::unexpected(xml::invalid("Missing monthly week index"));
        index = setpos->second;
    } else {
        day = byday.substr(byday.size() - 2);
        index = std::string(byday.substr(0, byday.size() - 2));
    }
    auto day_name = weekday(day);
    if (!day_name) return std::unexpected(day_name.error());
    auto index_name = week_index(index);
    if (!index_name) return std::unexpected(index_name.error());
    return fmt::format("<t:DaysOfWeek>{}</t:DaysOfWeek><t:DayOfWeekIndex>{}</t:DayOfWeekIndex>", *day_name,
                       *index_name);
}

std::string simple_element(std::string_view name, std::string_view content) {
    return fmt::format("<t:{0}>{1}</t:{0}>", name, content);
}

std::string delete_field(std::string_view uri) {
    return "<t:DeleteItemField>" + provider::field(uri) + "</t:DeleteItemField>";
}

}  // namespace

std::string_view free_busy(const ical::EventMetadata& metadata) {
    if (metadata.transparency == contracts::Transparency::Free) return "Free";
    if (metadata.status == contracts::EventStatus::Tentative) return "Tentative";
    return "Busy";
}

std::expected<std::string_view, ProviderError> weekday(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"MO", "Monday"}, {"TU", "Tuesday"},  {"WE", "Wednesday"}, {"TH", "Thursday"},
        {"FR", "Friday"}, {"SA", "Saturday"}, {"SU", "Sunday"}};
    for (const auto& [rfc, exchange] : table)
        if (code == rfc) return exchange;
    return std::unexpected(xml::invalid("Unsupported recurrence weekday"));
}

std::expected<std::string_view, ProviderError> week_index(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"1", "First"}, {"2", "Second"}, {"3", "Third"}, {"4", "Fourth"}, {"-1", "Last"}};
    for (const auto& [rfc, exchange] : table)
        if (text == rfc) return exchange;
    return std::unexpected(xml::invalid("Unsupported recurrence week index"));
}

std::expected<std::optional<std::string>, ProviderError> recurrence(const ical::IcalEvent& event) {
    if (!event.metadata) return std::unexpected(event.metadata.error());
    const auto& set = event.metadata->recurrence;
    if (!set || !set->rrule) return std::optional<std::string>();

    // Pieces split at every ";" (an empty rule or a trailing ";" gives an empty piece), each at its
    // first "="; the last value of a repeated key wins.
    std::map<std::string, std::string> parts;
    std::string_view rest = *set->rrule;
    for (;;) {
        const auto semicolon = rest.find(';');
        const std::string_view piece = rest.substr(0, semicolon);
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) return std::unexpected(xml::invalid("Invalid recurrence rule"));
        parts[std::string(piece.substr(0, equals))] = std::string(piece.substr(equals + 1));
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    static constexpr std::string_view known[] = {"FREQ",    "INTERVAL",   "COUNT",    "UNTIL", "BYDAY",
                                                 "BYMONTH", "BYMONTHDAY", "BYSETPOS", "WKST"};
    for (const auto& [key, value] : parts)
        if (std::find(std::begin(known), std::end(known), key) == std::end(known))
            return std::unexpected(rule_unsupported());
    const auto value_of = [&parts](std::string_view key) -> const std::string* {
        const auto found = parts.find(std::string(key));
        return found == parts.end() ? nullptr : &found->second;
    };

    const auto zone = rule_zone(event);
    if (!zone) return std::unexpected(xml::invalid("Unknown recurrence time zone"));
    const LocalDate start = local_date(*zone, event.start);

    std::uint32_t interval = 1;
    if (const std::string* text = value_of("INTERVAL")) {
        const auto read = rule_number(*text);
        if (!read) return std::unexpected(xml::invalid("Invalid recurrence interval"));
        interval = *read;
    }
    if (interval == 0) return std::unexpected(xml::invalid("Recurrence interval must be positive"));
    const std::string* freq = value_of("FREQ");
    if (freq == nullptr) return std::unexpected(xml::invalid("Missing recurrence frequency"));

    std::uint32_t month = start.date.month;
    if (const std::string* text = value_of("BYMONTH")) {
        const auto read = rule_number(*text);
        if (!read) return std::unexpected(xml::invalid("Invalid recurrence month"));
        month = *read;
    }
    if (month < 1 || month > 12) return std::unexpected(xml::invalid("Invalid recurrence month"));
    std::uint32_t month_day = start.date.day;
    if (const std::string* text = value_of("BYMONTHDAY")) {
        const auto read = rule_number(*text);
        if (!read) return std::unexpected(xml::invalid("Unsupported recurrence month days"));
        month_day = *read;
    }
    if (month_day < 1 || month_day > 31) return std::unexpected(xml::invalid("Invalid recurrence month day"));
    const std::string_view month_name = month_names[month - 1];
    const std::string* byday = value_of("BYDAY");

    // Each pattern has room for some rule parts only; one it has no room for would be left out, and
    // Exchange would repeat the event on other days than the rule does. A yearly rule without BYMONTH
    // counts its BYMONTHDAY and numbered BYDAY through every month of the year (RFC 5545 section
    // 3.3.10), which Exchange's yearly patterns, tied to one month, cannot say.
    const auto has = [&value_of](std::string_view key) { return value_of(key) != nullptr; };
    const bool relative = byday != nullptr && (*freq == "MONTHLY" || *freq == "YEARLY");
    const bool numbered = relative && byday->size() > 2;
    const bool left_out = ((*freq == "DAILY" || *freq == "WEEKLY") &&
                           (has("BYMONTH") || has("BYMONTHDAY") || has("BYSETPOS"))) ||
                          (*freq == "MONTHLY" && has("BYMONTH")) ||
                          (*freq == "YEARLY" && !has("BYMONTH") && (has("BYMONTHDAY") || relative)) ||
                          (relative && has("BYMONTHDAY")) || ((!relative || numbered) && has("BYSETPOS"));
    if (left_out) return std::unexpected(rule_unsupported());

    std::string pattern;
    if (*freq == "DAILY") {
        if (byday != nullptr) return std::unexpected(rule_unsupported());
        pattern = fmt::format("<t:DailyRecurrence><t:Interval>{}</t:Interval></t:DailyRecurrence>", interval);
    } else if (*freq == "WEEKLY") {
        std::string days;
        if (byday != nullptr) {
            std::string_view list = *byday;
            for (;;) {
                const auto comma = list.find(',');
                auto name = weekday(list.substr(0, comma));
                if (!name) return std::unexpected(name.error());
                if (!days.empty()) days += ' ';
                days += *name;
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        } else {
            days = weekday_names[start.weekday];
        }
        const std::string* wkst = value_of("WKST");
        auto first = weekday(wkst != nullptr ? std::string_view(*wkst) : std::string_view("MO"));
        if (!first) return std::unexpected(first.error());
        pattern = fmt::format(
            "<t:WeeklyRecurrence><t:Interval>{}</t:Interval><t:DaysOfWeek>{}</t:DaysOfWeek>"
            "<t:FirstDayOfWeek>{}</t:FirstDayOfWeek></t:WeeklyRecurrence>",
            interval, days, *first);
    } else if (*freq == "MONTHLY") {
        if (byday == nullptr) {
            pattern = fmt::format(
                "<t:AbsoluteMonthlyRecurrence><t:Interval>{}</t:Interval><t:DayOfMonth>{}</t:DayOfMonth>"
                "</t:AbsoluteMonthlyRecurrence>",
                interval, month_day);
        } else {
            auto relative = relative_part(*byday, parts);
            if (!relative) return std::unexpected(relative.error());
            pattern = fmt::format(
                "<t:RelativeMonthlyRecurrence><t:Interval>{}</t:Interval>{}</t:RelativeMonthlyRecurrence>",
                interval, *relative);
        }
    } else if (*freq == "YEARLY") {
        if (interval != 1)
            return std::unexpected(
                ProviderError::unsupported("Exchange yearly recurrence requires an interval of one"));
        if (byday == nullptr) {
            pattern = fmt::format(
                "<t:AbsoluteYearlyRecurrence><t:DayOfMonth>{}</t:DayOfMonth><t:Month>{}</t:Month>"
                "</t:AbsoluteYearlyRecurrence>",
                month_day, month_name);
        } else {
            auto relative = relative_part(*byday, parts);
            if (!relative) return std::unexpected(relative.error());
            pattern = fmt::format(
                "<t:RelativeYearlyRecurrence>{}<t:Month>{}</t:Month></t:RelativeYearlyRecurrence>", *relative,
                month_name);
        }
    } else {
        return std::unexpected(rule_unsupported());
    }

    const std::string start_date = date_text(start.date);
    std::string range;
    if (const std::string* count_text = value_of("COUNT")) {
        const auto count = rule_number(*count_text);
        if (!count || *count == 0) return std::unexpected(xml::invalid("Invalid recurrence count"));
        range = fmt::format(
            "<t:NumberedRecurrence><t:StartDate>{}</t:StartDate><t:NumberOfOccurrences>{}</"
            "t:NumberOfOccurrences>"
            "</t:NumberedRecurrence>",
            start_date, *count);
    } else if (const std::string* until = value_of("UNTIL")) {
        const auto end = until_date(*until, *zone);
        if (!end) return std::unexpected(xml::invalid("Invalid recurrence end"));
        range = fmt::format(
            "<t:EndDateRecurrence><t:StartDate>{}</t:StartDate><t:EndDate>{}</t:EndDate></"
            "t:EndDateRecurrence>",
            start_date, date_text(*end));
    } else {
        range =
            fmt::format("<t:NoEndRecurrence><t:StartDate>{}</t:StartDate></t:NoEndRecurrence>", start_date);
    }
    return std::optional<std::string>(fmt::format("<t:Recurrence>{}{}</t:Recurrence>", pattern, range));
}

std::string exchange_time(text::Instant instant) {
    std::string written = text::format_rfc3339(instant);
    written.pop_back();  // the "Z"
    return written + "+00:00";
}

std::expected<std::string, ProviderError> windows_zone(const ical::IcalEvent& event) {
    const auto name = ical::windows_zones::windows(event.tz.value_or("UTC"));
    if (!name) return std::unexpected(ProviderError::unsupported("This time zone has no Exchange mapping"));
    return std::string(*name);
}

std::string attendee(const contracts::Attendee& attendee) {
    const std::string name =
        attendee.address.name ? "<t:Name>" + soap::escape_xml(*attendee.address.name) + "</t:Name>" : "";
    return "<t:Attendee><t:Mailbox>" + name + "<t:EmailAddress>" + soap::escape_xml(attendee.address.email) +
           "</t:EmailAddress></t:Mailbox></t:Attendee>";
}

std::string attendee_list(std::span<const contracts::Attendee> attendees, bool optional) {
    std::string out;
    for (const auto& a : attendees)
        if ((a.role == contracts::AttendeeRole::Optional) == optional) out += attendee(a);
    return out;
}

std::expected<std::string, ProviderError> updates(const ical::IcalEvent& updated,
                                                  const ical::IcalEvent& existing) {
    const auto set = [](std::string_view uri, std::string_view element) {
        return provider::set_field("CalendarItem", uri, element);
    };
    std::string out;
    out += set("item:Subject", simple_element("Subject", soap::escape_xml(updated.title)));
    out +=
        set("item:Body", "<t:Body BodyType=\"Text\">" + soap::escape_xml(updated.description) + "</t:Body>");
    out += set("calendar:Location", simple_element("Location", soap::escape_xml(updated.location)));
    out += set("calendar:Start", simple_element("Start", exchange_time(updated.start)));
    out += set("calendar:End", simple_element("End", exchange_time(updated.end)));
    out += set("calendar:IsAllDayEvent", simple_element("IsAllDayEvent", updated.all_day ? "true" : "false"));
    if (!updated.metadata) return std::unexpected(updated.metadata.error());
    if (!existing.metadata) return std::unexpected(existing.metadata.error());
    const auto& now = *updated.metadata;
    out += set("calendar:LegacyFreeBusyStatus", simple_element("LegacyFreeBusyStatus", free_busy(now)));
    out +=
        set("item:ReminderIsSet", simple_element("ReminderIsSet", now.reminders.empty() ? "false" : "true"));
    if (!now.reminders.empty())
        out += set("item:ReminderMinutesBeforeStart",
                   simple_element("ReminderMinutesBeforeStart",
                                  std::to_string(now.reminders.front().minutes_before)));
    for (const bool optional : {false, true}) {
        const std::string element = optional ? "OptionalAttendees" : "RequiredAttendees";
        const std::string wanted = attendee_list(now.attendees, optional);
        if (wanted == attendee_list(existing.metadata->attendees, optional)) continue;
        out += wanted.empty() ? delete_field("calendar:" + element)
                              : set("calendar:" + element, simple_element(element, wanted));
    }
    auto wanted_rule = recurrence(updated);
    if (!wanted_rule) return std::unexpected(wanted_rule.error());
    auto stored_rule = recurrence(existing);
    if (!stored_rule) return std::unexpected(stored_rule.error());
    if (*wanted_rule && (!*stored_rule || **wanted_rule != **stored_rule))
        out += set("calendar:Recurrence", **wanted_rule);
    else if (!*wanted_rule && *stored_rule)
        out += delete_field("calendar:Recurrence");
    if (updated.tz != existing.tz) {
        auto zone = windows_zone(updated);
        if (!zone) return std::unexpected(zone.error());
        for (const std::string_view element : {"StartTimeZone", "EndTimeZone"})
            out += set(fmt::format("calendar:{}", element),
                       fmt::format("<t:{} Id=\"{}\"/>", element, soap::escape_xml(*zone)));
    }
    return out;
}

}  // namespace quorvane::ews::calendar_write
