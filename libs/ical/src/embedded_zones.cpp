#include "quorvane/ical/embedded_zones.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <date/date.h>

#include "quorvane/ical/time_zone.hpp"
#include "quorvane/ical/windows_zones.hpp"
#include "text_helpers.hpp"

namespace quorvane::ical::embedded_zones {
namespace {

using contracts::ProviderError;
using detail::count_properties;
using detail::first_property;
using detail::first_value;
using detail::has_property;
using detail::without_quotes;

constexpr std::int32_t european_since_year = 1996;

// The EU has shifted clocks on the last Sunday of March and of October since 1996; a definition
// with these offsets, onsets and rules names the same wall clock as the database zone.
struct EuropeanZoneRule {
    std::string_view zone;
    std::string_view standard_offset;
    std::string_view daylight_offset;
    std::string_view standard_onset;
    std::string_view daylight_onset;
};

constexpr std::array<EuropeanZoneRule, 2> european_rules = {{
    {"Europe/Berlin", "+0100", "+0200", "030000", "020000"},
    {"Europe/London", "+0000", "+0100", "020000", "010000"},
}};

constexpr std::array<std::string_view, 4> required_rule_properties = {"DTSTART", "TZOFFSETFROM", "TZOFFSETTO",
                                                                      "RRULE"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The year at the start of a value: four digits, or a sign and three digits.
std::optional<std::int32_t> leading_year(std::string_view value) {
    if (value.size() < 4) return std::nullopt;
    const bool signed_year = value[0] == '+' || value[0] == '-';
    std::int32_t year = 0;
    for (std::size_t i = signed_year ? 1 : 0; i < 4; ++i) {
        if (!is_digit(value[i])) return std::nullopt;
        year = year * 10 + (value[i] - '0');
    }
    return value[0] == '-' ? -year : year;
}

std::optional<unsigned> two_digits(std::string_view value, std::size_t pos) {
    if (!is_digit(value[pos]) || !is_digit(value[pos + 1])) return std::nullopt;
    return static_cast<unsigned>((value[pos] - '0') * 10 + (value[pos + 1] - '0'));
}

// A wall-clock date-time YYYYMMDDTHHMMSS without "Z"; the year may also be a sign and three digits.
std::optional<std::int32_t> local_date_time_year(std::string_view value) {
    if (value.size() != 15 || value[8] != 'T') return std::nullopt;
    const auto year = leading_year(value);
    const auto month = two_digits(value, 4);
    const auto day = two_digits(value, 6);
    const auto hour = two_digits(value, 9);
    const auto minute = two_digits(value, 11);
    const auto second = two_digits(value, 13);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!date::year_month_day{date::year{*year}, date::month{*month}, date::day{*day}}.ok())
        return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return year;
}

// FREQ=YEARLY;BYDAY=-1SU;BYMONTH=<month>[;INTERVAL=1] in any order, nothing else.
bool is_last_sunday_rule(std::string_view rrule, std::string_view month) {
    std::vector<std::pair<std::string_view, std::string_view>> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t semicolon = rrule.find(';', start);
        const std::string_view item = rrule.substr(
            start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return false;
        const std::string_view key = item.substr(0, equals);
        if (std::any_of(parts.begin(), parts.end(), [key](const auto& p) { return p.first == key; }))
            return false;
        parts.emplace_back(key, item.substr(equals + 1));
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    bool freq = false, byday = false, bymonth = false;
    for (const auto& [key, value] : parts) {
        if (key == "FREQ")
            freq = value == "YEARLY";
        else if (key == "BYDAY")
            byday = value == "-1SU";
        else if (key == "BYMONTH")
            bymonth = value == month;
        else if (key == "INTERVAL") {
            if (value != "1") return false;
        } else
            return false;
    }
    return freq && byday && bymonth;
}

bool passes_rule_test(const Component& sub, const EuropeanZoneRule& rule, bool standard) {
    const std::string_view start = first_value(sub, "DTSTART");
    const auto year = local_date_time_year(start);
    if (!year || *year > european_since_year) return false;
    if (start.substr(9) != (standard ? rule.standard_onset : rule.daylight_onset)) return false;
    if (!sub.components.empty()) return false;
    const std::string_view from = standard ? rule.daylight_offset : rule.standard_offset;
    const std::string_view to = standard ? rule.standard_offset : rule.daylight_offset;
    if (first_value(sub, "TZOFFSETFROM") != from || first_value(sub, "TZOFFSETTO") != to) return false;
    for (const std::string_view name : required_rule_properties)
        if (count_properties(sub, name) != 1) return false;
    if (has_property(sub, "EXDATE") || has_property(sub, "EXRULE") || has_property(sub, "RDATE"))
        return false;
    return is_last_sunday_rule(first_value(sub, "RRULE"), standard ? "10" : "3");
}

std::optional<std::string_view> european_zone(const Component& vtimezone) {
    if (vtimezone.components.size() != 2) return std::nullopt;
    const Component* standard = nullptr;
    const Component* daylight = nullptr;
    for (const Component& sub : vtimezone.components) {
        if (sub.name == "STANDARD") standard = &sub;
        if (sub.name == "DAYLIGHT") daylight = &sub;
    }
    if (standard == nullptr || daylight == nullptr) return std::nullopt;
    for (const EuropeanZoneRule& rule : european_rules)
        if (passes_rule_test(*standard, rule, true) && passes_rule_test(*daylight, rule, false))
            return rule.zone;
    return std::nullopt;
}

bool is_utc_definition(const Component& vtimezone) {
    for (std::size_t i = 0; i < vtimezone.components.size(); ++i) {
        const Component& sub = vtimezone.components[i];
        for (std::size_t j = 0; j < i; ++j)
            if (vtimezone.components[j].name == sub.name) return false;
        if (sub.name != "STANDARD" && sub.name != "DAYLIGHT") return false;
        if (!sub.components.empty()) return false;
        if (!local_date_time_year(first_value(sub, "DTSTART"))) return false;
        if (first_value(sub, "TZOFFSETFROM") != "+0000" || first_value(sub, "TZOFFSETTO") != "+0000")
            return false;
        if (count_properties(sub, "DTSTART") != 1 || count_properties(sub, "TZOFFSETFROM") != 1 ||
            count_properties(sub, "TZOFFSETTO") != 1)
            return false;
        for (const std::string_view name : {"RRULE", "RDATE", "EXDATE", "EXRULE"})
            if (has_property(sub, name)) return false;
    }
    return true;
}

EmbeddedZone classify(const Component& vtimezone) {
    if (const auto zone = european_zone(vtimezone))
        return {EmbeddedZoneKind::European, european_since_year, std::string(*zone)};
    if (!vtimezone.components.empty() && is_utc_definition(vtimezone))
        return {EmbeddedZoneKind::Utc, european_since_year, "Etc/UTC"};
    return {EmbeddedZoneKind::Unrecognised, european_since_year, {}};
}

// Every comma-separated item of the value must start with a year of `since_year` or later.
bool all_items_since(std::string_view value, std::int32_t since_year) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::string_view item =
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto year = leading_year(item);
        if (!year || *year < since_year) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

std::expected<void, ProviderError> rename_in(Component& component, const EmbeddedZoneTable& table) {
    for (Property& property : component.properties) {
        for (Parameter& parameter : property.parameters) {
            if (parameter.name != "TZID" || !parameter.value) continue;
            const auto entry = table.find(std::string(without_quotes(*parameter.value)));
            if (entry == table.end() || entry->second.kind == EmbeddedZoneKind::Unrecognised) continue;
            if (entry->second.kind == EmbeddedZoneKind::European &&
                !all_items_since(property.value, entry->second.since_year))
                return std::unexpected(ProviderError::unsupported("Embedded European timezone before 1996"));
            parameter.value = entry->second.zone;
        }
    }
    return {};
}

}  // namespace

std::expected<EmbeddedZoneTable, ProviderError> build_zone_table(const std::vector<Component>& components) {
    EmbeddedZoneTable table;
    for (const Component& component : components) {
        if (component.name != "VTIMEZONE") continue;
        const std::string_view tzid = first_value(component, "TZID");
        if (tzid.empty()) continue;
        if (TimeZone::find(windows_zones::iana(tzid))) continue;
        if (!table.emplace(std::string(tzid), classify(component)).second)
            return std::unexpected(ProviderError::invalid("Duplicate embedded calendar timezone"));
    }
    return table;
}

std::expected<void, ProviderError> rename_event_zones(std::vector<Component>& components,
                                                      const EmbeddedZoneTable& table) {
    if (table.empty()) return {};
    // Explicit stack: callers may pass trees deeper than the reader would build.
    std::vector<Component*> pending;
    for (Component& component : components)
        if (component.name == "VEVENT") pending.push_back(&component);
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        Component* component = pending.back();
        pending.pop_back();
        if (auto renamed = rename_in(*component, table); !renamed) return renamed;
        for (auto it = component->components.rbegin(); it != component->components.rend(); ++it)
            pending.push_back(&*it);
    }
    return {};
}

std::expected<void, ProviderError> rename_embedded_zones(std::vector<Component>& components) {
    auto table = build_zone_table(components);
    if (!table) return std::unexpected(std::move(table.error()));
    return rename_event_zones(components, *table);
}

}  // namespace quorvane::ical::embedded_zones
