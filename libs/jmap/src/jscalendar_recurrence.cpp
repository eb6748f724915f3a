// Recurrence of the JSCalendar conversion: RRULE text as a RecurrenceRule object and back, and the
// patches (RFC 8984 section 1.4.9) that hold the overrides of a series.
//
// A rule is translated part by part, not read with ical::parse_recurrence_rule: the conversion must
// carry every rule a calendar holds, RSCALE and SKIP (RFC 7529) and rules whose combinations RFC 5545
// forbids among them, and it never expands one. Only the words both sides name are checked here, in
// both directions alike: a rule is written only as text that reads back, and read only where it can
// be written again.
#include "jscalendar_detail.hpp"

#include <quorvane/ical/recurrence_set.hpp>
#include <quorvane/text/ascii.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::jmap::jscalendar::detail {
namespace {

struct NumberList {
    std::string_view part;
    std::string_view member;
};
constexpr NumberList number_lists[] = {{"BYMONTHDAY", "byMonthDay"}, {"BYYEARDAY", "byYearDay"},
                                       {"BYWEEKNO", "byWeekNo"},     {"BYHOUR", "byHour"},
                                       {"BYMINUTE", "byMinute"},     {"BYSECOND", "bySecond"},
                                       {"BYSETPOS", "bySetPosition"}};

bool is_week_day(std::string_view day) {
    return ical::parse_weekday(day).has_value();
}

// RFC 5545 section 3.3.10 names seven frequencies; anything else is no rule a reader could expand.
bool is_frequency(std::string_view frequency) {
    static constexpr std::string_view frequencies[] = {"secondly", "minutely", "hourly", "daily",
                                                       "weekly",   "monthly",  "yearly"};
    const std::string lower = text::ascii_lower(frequency);
    return std::find(std::begin(frequencies), std::end(frequencies), lower) != std::end(frequencies);
}

// A BYMONTH entry (RFC 7529 section 4.2): a month of one or two digits, "L" after a leap month.
bool is_month(std::string_view month) {
    if (month.ends_with('L') || month.ends_with('l')) month.remove_suffix(1);
    return !month.empty() && month.size() <= 2 &&
           std::all_of(month.begin(), month.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A SKIP value (RFC 7529 section 4.1).
bool is_skip(std::string_view skip) {
    return text::equals_ignoring_ascii_case(skip, "omit") ||
           text::equals_ignoring_ascii_case(skip, "backward") ||
           text::equals_ignoring_ascii_case(skip, "forward");
}

// The position of a weekday in its period: never zero (RFC 8984 section 4.3.3) and at most 53 either
// way (RFC 5545 section 3.3.10), so that it is written as itself.
bool is_week_ordinal(std::int64_t nth) {
    return nth != 0 && nth >= -53 && nth <= 53;
}

// Whether the recurrence reader takes the rule, or would have no say on it. A rule it refuses (COUNT
// beside UNTIL, a numbered weekday in a weekly rule, a number out of range) has no one meaning to
// carry over in either direction. What RFC 7529 adds (RSCALE, SKIP, a leap month) is beyond that
// reader, so such a rule is checked by the conversion alone.
bool has_one_meaning(std::string_view rule_value) {
    const auto parts = text::split(rule_value, ';');
    const bool other_scale = std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
        return text::starts_with_ignoring_ascii_case(part, "RSCALE=") ||
               text::starts_with_ignoring_ascii_case(part, "SKIP=") ||
               (text::starts_with_ignoring_ascii_case(part, "BYMONTH=") &&
                part.substr(8).find_first_of("Ll") != std::string_view::npos);
    });
    return other_scale || ical::parse_recurrence_rule(rule_value).has_value();
}

bool is_recurrence_member(std::string_view key) {
    return std::find(std::begin(recurrence_members), std::end(recurrence_members), key) !=
           std::end(recurrence_members);
}

}  // namespace

std::optional<json::Value> rule_of(std::string_view rule_value, const Frame& frame) {
    if (!has_one_meaning(rule_value)) return std::nullopt;
    const auto parts = text::split(rule_value, ';');
    Object rule{{"@type", json::Value("RecurrenceRule")}};
    std::vector<std::string> seen;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string name = text::ascii_upper(part.substr(0, eq));
        const std::string_view value = part.substr(eq + 1);
        // A part given twice (RFC 5545 allows it once) has no one meaning to keep.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
        seen.push_back(name);
        if (name == "FREQ") {
            if (!is_frequency(value)) return std::nullopt;
            rule["frequency"] = text::ascii_lower(value);
        } else if (name == "INTERVAL" || name == "COUNT") {
            const auto n = signed_number(value);
            if (!n || *n < 1) return std::nullopt;
            rule[name == "COUNT" ? "count" : "interval"] = *n;
        } else if (name == "UNTIL") {
            const auto until = ical::read_date_time_value(value);
            if (!until) return std::nullopt;
            std::int64_t local = until->seconds;
            if (until->form == Form::Utc && !frame.date) {
                local = local_in(until->seconds, frame);
            } else if (until->form == Form::Date && !frame.date) {
                // A DATE bound on a rule of date-times (RFC 5545 asks for matching types; real
                // calendars differ) ends at the end of that day, so its last occurrence stays.
                constexpr std::int64_t last_second_of_day = 86'399;
                local += last_second_of_day;
            }
            rule["until"] = js_local(local);
        } else if (name == "WKST") {
            if (!is_week_day(value)) return std::nullopt;
            rule["firstDayOfWeek"] = text::ascii_lower(value);
        } else if (name == "BYDAY") {
            Array days;
            for (const std::string_view item : text::split(value, ',')) {
                if (item.size() < 2 || !is_week_day(item.substr(item.size() - 2))) return std::nullopt;
                Object day{{"@type", json::Value("NDay")},
                           {"day", json::Value(text::ascii_lower(item.substr(item.size() - 2)))}};
                if (item.size() > 2) {
                    const auto nth = signed_number(item.substr(0, item.size() - 2));
                    if (!nth || !is_week_ordinal(*nth)) return std::nullopt;
                    day["nthOfPeriod"] = *nth;
                }
                days.emplace_back(std::move(day));
            }
            rule["byDay"] = std::move(days);
        } else if (name == "BYMONTH") {
            Array months;
            for (const std::string_view item : text::split(value, ',')) {
                if (!is_month(item)) return std::nullopt;
                months.emplace_back(std::string(item));
            }
            rule["byMonth"] = std::move(months);
        } else if (name == "RSCALE" || name == "SKIP") {
            // An RSCALE value names a calendar system with the letters, digits and "-" of any
            // iCalendar name (RFC 7529 section 4.1).
            if (!(name == "RSCALE" ? ical::is_name(value) : is_skip(value))) return std::nullopt;
            rule[name == "RSCALE" ? "rscale" : "skip"] = text::ascii_lower(value);
        } else {
            const auto list = std::find_if(std::begin(number_lists), std::end(number_lists),
                                           [&](const NumberList& l) { return l.part == name; });
            if (list == std::end(number_lists)) return std::nullopt;
            Array numbers;
            for (const std::string_view item : text::split(value, ',')) {
                const auto n = signed_number(item);
                if (!n) return std::nullopt;
                numbers.emplace_back(*n);
            }
            rule[std::string(list->member)] = std::move(numbers);
        }
    }
    if (!member_string(rule, "frequency")) return std::nullopt;
    return json::Value(std::move(rule));
}

std::optional<std::string> rule_text(const json::Value& value, const Frame& frame) {
    const Object* rule = value.as_object();
    if (rule == nullptr) return std::nullopt;
    const std::string* frequency = member_string(*rule, "frequency");
    if (frequency == nullptr || !is_frequency(*frequency)) return std::nullopt;
    // A part of the wrong type is refused too: leaving it out would widen the rule. A list part
    // holds at least one entry (RFC 5545 section 3.3.10): an empty list is no rule either.
    const auto is_not = [rule](std::string_view member, bool (*is)(const json::Value&)) {
        const auto it = rule->find(member);
        return it != rule->end() && !is(it->second);
    };
    const auto is_string = [](const json::Value& v) { return v.is_string(); };
    const auto is_list = [](const json::Value& v) { return v.is_array() && !v.as_array()->empty(); };
    for (const std::string_view member : {"until", "firstDayOfWeek", "rscale", "skip"})
        if (is_not(member, is_string)) return std::nullopt;
    for (const std::string_view member : {"byDay", "byMonth"})
        if (is_not(member, is_list)) return std::nullopt;
    for (const NumberList& list : number_lists)
        if (is_not(list.member, is_list)) return std::nullopt;
    std::string out = "FREQ=" + text::ascii_upper(*frequency);
    const auto add = [&out](std::string_view name, std::string_view part) {
        out += ';';
        out += name;
        out += '=';
        out += part;
    };
    for (const auto& [member, part] : {std::pair{"interval", "INTERVAL"}, std::pair{"count", "COUNT"}}) {
        if (const auto it = rule->find(member); it != rule->end()) {
            const auto number = it->second.as_i64();
            if (!number || *number < 1) return std::nullopt;
            add(part, std::to_string(*number));
        }
    }
    if (const std::string* until = member_string(*rule, "until")) {
        const auto local = read_js_local(*until);
        if (!local) return std::nullopt;
        if (frame.date) {
            add("UNTIL", ical::format_local_date(*local));
        } else if (!frame.utc && !frame.zone) {
            add("UNTIL", ical::format_local_date_time(*local));
        } else {
            add("UNTIL", ical::format_local_date_time(instant_of(*local, frame)) + "Z");
        }
    }
    if (const std::string* day = member_string(*rule, "firstDayOfWeek")) {
        if (!is_week_day(*day)) return std::nullopt;
        add("WKST", text::ascii_upper(*day));
    }
    if (const auto it = rule->find("byDay"); it != rule->end() && it->second.is_array()) {
        std::string days;
        for (const json::Value& entry : *it->second.as_array()) {
            const Object* nday = entry.as_object();
            const std::string* day = nday ? member_string(*nday, "day") : nullptr;
            if (day == nullptr || !is_week_day(*day)) return std::nullopt;
            if (!days.empty()) days += ',';
            if (const auto nth = nday->find("nthOfPeriod"); nth != nday->end()) {
                const auto number = nth->second.as_i64();
                if (!number || !is_week_ordinal(*number)) return std::nullopt;
                days += std::to_string(*number);
            }
            days += text::ascii_upper(*day);
        }
        add("BYDAY", days);
    }
    if (const auto it = rule->find("byMonth"); it != rule->end() && it->second.is_array()) {
        std::string months;
        for (const json::Value& entry : *it->second.as_array()) {
            if (!entry.is_string() || !is_month(*entry.as_string())) return std::nullopt;
            if (!months.empty()) months += ',';
            months += *entry.as_string();
        }
        add("BYMONTH", months);
    }
    for (const NumberList& list : number_lists) {
        const auto it = rule->find(list.member);
        if (it == rule->end() || !it->second.is_array()) continue;
        std::string numbers;
        for (const json::Value& entry : *it->second.as_array()) {
            const auto number = integer_text(entry);
            if (!number) return std::nullopt;
            if (!numbers.empty()) numbers += ',';
            numbers += *number;
        }
        add(list.part, numbers);
    }
    if (const std::string* rscale = member_string(*rule, "rscale")) {
        if (!ical::is_name(*rscale)) return std::nullopt;
        add("RSCALE", text::ascii_upper(*rscale));
    }
    if (const std::string* skip = member_string(*rule, "skip")) {
        if (!is_skip(*skip)) return std::nullopt;
        add("SKIP", text::ascii_upper(*skip));
    }
    if (!has_one_meaning(out)) return std::nullopt;
    return out;
}

Object patch_of(const Object& master, const Object& instance) {
    Object patch;
    for (const auto& [key, value] : instance) {
        if (is_recurrence_member(key)) continue;
        const auto it = master.find(key);
        if (it == master.end() || it->second != value || key == "start") patch[key] = value;
    }
    for (const auto& [key, value] : master)
        if (!is_recurrence_member(key) && !instance.contains(key)) patch[key] = json::Value();
    return patch;
}

// Keys are JSON pointers without the leading "/"; null removes. A pointer into the recurrence
// members is ignored (RFC 8984 section 4.3.5): an instance has no rules or overrides of its own, and
// an override written with them would read back without them.
std::optional<Object> apply_patch(Object base, const Object& patch) {
    for (const auto& [path, value] : patch) {
        if (is_recurrence_member(path.substr(0, path.find('/')))) continue;
        std::vector<std::string> steps;
        for (const std::string_view step : text::split(path, '/')) {
            std::string token;
            for (std::size_t i = 0; i < step.size(); ++i) {
                if (step[i] == '~' && i + 1 < step.size() && (step[i + 1] == '0' || step[i + 1] == '1')) {
                    token += step[i + 1] == '0' ? '~' : '/';
                    ++i;
                } else {
                    token += step[i];
                }
            }
            steps.push_back(std::move(token));
        }
        Object* at = &base;
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            json::Value& next = (*at)[steps[i]];
            if (next.is_null()) next = Object{};
            at = next.as_object();
            if (at == nullptr) return std::nullopt;
        }
        if (value.is_null())
            at->erase(steps.back());
        else
            (*at)[steps.back()] = value;
    }
    return base;
}

}  // namespace quorvane::jmap::jscalendar::detail
