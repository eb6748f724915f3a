#include "quorvane/jmap/jscalendar.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/ical/duration.hpp>
#include <quorvane/ical/recurrence_set.hpp>
#include <quorvane/ical/time_zone.hpp>
#include <quorvane/ical/windows_zones.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/civil.hpp>
#include <quorvane/text/instant.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::jmap::jscalendar {
namespace {

using ical::Component;
using ical::Parameter;
using ical::Property;
using Object = json::Value::Object;
using Array = json::Value::Array;
using Form = ical::DateTimeValue::Form;

// ---- names and parameters -------------------------------------------------------------------

// The first parameter of this name in any letter case: the tree keeps names as the source wrote them.
const Parameter* find_parameter(const Property& property, std::string_view name) {
    for (const Parameter& parameter : property.parameters)
        if (text::equals_ignoring_ascii_case(parameter.name, name)) return &parameter;
    return nullptr;
}

std::optional<std::string> param_text(const Property& property, std::string_view name) {
    const Parameter* parameter = find_parameter(property, name);
    if (parameter == nullptr || !parameter->value) return std::nullopt;
    return ical::read_parameter_value(*parameter->value);
}

// ---- JSON shorthands --------------------------------------------------------------------------

const std::string* member_string(const Object& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : it->second.as_string();
}

const Object* member_object(const Object& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : it->second.as_object();
}

bool member_true(const Object& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->second.as_bool() == true;
}

json::Value raw_property(const Property& property) {
    Array parameters;
    for (const Parameter& parameter : property.parameters)
        parameters.emplace_back(Array{json::Value(parameter.name),
                                      parameter.value ? json::Value(*parameter.value) : json::Value()});
    return json::Value(
        Array{json::Value(property.name), json::Value(std::move(parameters)), json::Value(property.value)});
}

std::optional<Property> property_of_raw(const json::Value& value) {
    const Array* parts = value.as_array();
    if (parts == nullptr || parts->size() != 3 || !(*parts)[0].is_string() || !(*parts)[2].is_string() ||
        !(*parts)[1].is_array())
        return std::nullopt;
    Property property{*(*parts)[0].as_string(), {}, *(*parts)[2].as_string()};
    for (const json::Value& entry : *(*parts)[1].as_array()) {
        const Array* pair = entry.as_array();
        if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
            !((*pair)[1].is_string() || (*pair)[1].is_null()))
            return std::nullopt;
        property.parameters.push_back(Parameter{
            *(*pair)[0].as_string(),
            (*pair)[1].is_null() ? std::nullopt : std::optional<std::string>(*(*pair)[1].as_string())});
    }
    return property;
}

json::Value raw_component(const Component& component) {
    Array properties;
    for (const Property& property : component.properties)
        properties.push_back(raw_property(property));
    Array components;
    for (const Component& sub : component.components)
        components.push_back(raw_component(sub));
    return json::Value(Array{json::Value(component.name), json::Value(std::move(properties)),
                             json::Value(std::move(components))});
}

std::optional<Component> component_of_raw(const json::Value& value, std::size_t depth = 0) {
    const Array* parts = value.as_array();
    if (depth > ical::max_component_depth || parts == nullptr || parts->size() != 3 ||
        !(*parts)[0].is_string() || !(*parts)[1].is_array() || !(*parts)[2].is_array())
        return std::nullopt;
    Component component{*(*parts)[0].as_string(), {}, {}};
    for (const json::Value& entry : *(*parts)[1].as_array()) {
        auto property = property_of_raw(entry);
        if (!property) return std::nullopt;
        component.properties.push_back(std::move(*property));
    }
    for (const json::Value& entry : *(*parts)[2].as_array()) {
        auto sub = component_of_raw(entry, depth + 1);
        if (!sub) return std::nullopt;
        component.components.push_back(std::move(*sub));
    }
    return component;
}

// The parameters of a converted property that its JSCalendar member does not express.
Object parameters_except(const Property& property, std::initializer_list<std::string_view> expressed) {
    Object out;
    for (const Parameter& parameter : property.parameters) {
        if (std::any_of(expressed.begin(), expressed.end(), [&](std::string_view name) {
                return text::equals_ignoring_ascii_case(parameter.name, name);
            }))
            continue;
        out.emplace(parameter.name, parameter.value ? json::Value(*parameter.value) : json::Value());
    }
    return out;
}

void add_parameters(Property& property, const Object* parameters) {
    if (parameters == nullptr) return;
    for (const auto& [name, value] : *parameters) {
        if (value.is_null())
            property.parameters.push_back(Parameter{name, std::nullopt});
        else if (const std::string* text = value.as_string())
            property.parameters.push_back(Parameter{name, *text});
    }
}

// ---- dates and times --------------------------------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS", the JSCalendar LocalDateTime; "Z" appended makes a UTCDateTime. It is RFC
// 5545's DATE-TIME with RFC 3339's separators, read through ical::read_date_time_value so that both
// accept the same dates and times.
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

// How the times of one event are written: a date, UTC ("Z"), a wall-clock time of a zone, or floating.
struct Frame {
    bool date = false;
    bool utc = false;
    std::optional<std::string> zone;  // the zone name as the event names it
    bool tzid_form = false;           // "Etc/UTC" written as a TZID rather than "Z"
};

std::optional<ical::TimeZone> database_zone(const Frame& frame) {
    if (frame.utc || frame.date || !frame.zone) return ical::TimeZone::utc();
    return ical::TimeZone::find(*frame.zone);
}

// The instant of a wall-clock time on the frame's clock (floating and unknown zones count as UTC);
// the earlier one where the time repeats, none where it is skipped.
std::optional<std::int64_t> instant_of(std::int64_t local, const Frame& frame) {
    const auto zone = database_zone(frame);
    if (!zone) return local;
    const ical::LocalResolution resolution = zone->resolve(local);
    if (resolution.kind == ical::LocalResolution::Kind::Gap) return std::nullopt;
    return resolution.earlier;
}

std::int64_t local_in(std::int64_t unix_seconds, const Frame& frame) {
    const auto zone = database_zone(frame);
    const auto instant = text::Instant::from_unix(unix_seconds);
    if (!zone || !instant) return unix_seconds;
    return zone->local_seconds(*instant);
}

std::optional<std::string> zone_parameter(const Property& property) {
    auto tzid = param_text(property, "TZID");
    if (!tzid) return std::nullopt;
    return std::string(ical::windows_zones::iana(*tzid));
}

// The frame a date property of the source is written in.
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

// The moment a value of a date property stands for, as a wall-clock time of `target`.
std::optional<std::int64_t> local_for(const Property& property, const ical::DateTimeValue& value,
                                      const Frame& target) {
    if (target.date) return value.seconds - text::civil::day_and_second(value.seconds).second;
    if (value.form == Form::Date) return value.seconds;
    const Frame own = frame_of(property, value);
    if (!own.utc && !own.zone && !target.utc && !target.zone) return value.seconds;  // floating to floating
    const Frame source = own.utc || own.zone ? own : target;
    const auto instant = instant_of(value.seconds, source);
    if (!instant) return std::nullopt;
    return local_in(*instant, target);
}

// An exact elapsed time as a JSCalendar duration: "PT25H30M", "PT0S".
std::string exact_duration(std::int64_t seconds) {
    if (seconds == 0) return "PT0S";
    std::string out = "PT";
    if (seconds >= 3600) out += fmt::format("{}H", seconds / 3600);
    if (seconds / 60 % 60 != 0) out += fmt::format("{}M", seconds / 60 % 60);
    if (seconds % 60 != 0) out += fmt::format("{}S", seconds % 60);
    return out;
}

struct Length {
    std::uint64_t days = 0;
    std::int64_t seconds = 0;
};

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

// ---- recurrence rules -------------------------------------------------------------------------

std::optional<std::int64_t> signed_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

bool is_week_day(std::string_view day) {
    return ical::parse_weekday(day).has_value();
}

struct NumberList {
    std::string_view part;
    std::string_view member;
};
constexpr NumberList number_lists[] = {{"BYMONTHDAY", "byMonthDay"}, {"BYYEARDAY", "byYearDay"},
                                       {"BYWEEKNO", "byWeekNo"},     {"BYHOUR", "byHour"},
                                       {"BYMINUTE", "byMinute"},     {"BYSECOND", "bySecond"},
                                       {"BYSETPOS", "bySetPosition"}};

std::optional<json::Value> rule_of(std::string_view rule_value, const Frame& frame) {
    Object rule{{"@type", json::Value("RecurrenceRule")}};
    for (const std::string_view part : text::split(rule_value, ';')) {
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string name = text::ascii_upper(part.substr(0, eq));
        const std::string_view value = part.substr(eq + 1);
        if (name == "FREQ") {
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
                    if (!nth) return std::nullopt;
                    day["nthOfPeriod"] = *nth;
                }
                days.emplace_back(std::move(day));
            }
            rule["byDay"] = std::move(days);
        } else if (name == "BYMONTH") {
            Array months;
            for (const std::string_view item : text::split(value, ','))
                months.emplace_back(std::string(item));
            rule["byMonth"] = std::move(months);
        } else if (name == "RSCALE" || name == "SKIP") {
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

std::optional<std::string> integer_text(const json::Value& value) {
    if (const auto n = value.as_i64()) return std::to_string(*n);
    return std::nullopt;
}

std::optional<std::string> rule_text(const json::Value& value, const Frame& frame) {
    const Object* rule = value.as_object();
    if (rule == nullptr) return std::nullopt;
    const std::string* frequency = member_string(*rule, "frequency");
    if (frequency == nullptr) return std::nullopt;
    std::string out = "FREQ=" + text::ascii_upper(*frequency);
    const auto add = [&out](std::string_view name, std::string_view part) {
        out += ';';
        out += name;
        out += '=';
        out += part;
    };
    for (const auto& [member, part] : {std::pair{"interval", "INTERVAL"}, std::pair{"count", "COUNT"}}) {
        if (const auto it = rule->find(member); it != rule->end()) {
            const auto number = integer_text(it->second);
            if (!number) return std::nullopt;
            add(part, *number);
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
            const auto instant = instant_of(*local, frame);
            if (!instant) return std::nullopt;
            add("UNTIL", ical::format_local_date_time(*instant) + "Z");
        }
    }
    if (const std::string* day = member_string(*rule, "firstDayOfWeek")) add("WKST", text::ascii_upper(*day));
    if (const auto it = rule->find("byDay"); it != rule->end() && it->second.is_array()) {
        std::string days;
        for (const json::Value& entry : *it->second.as_array()) {
            const Object* nday = entry.as_object();
            const std::string* day = nday ? member_string(*nday, "day") : nullptr;
            if (day == nullptr) return std::nullopt;
            if (!days.empty()) days += ',';
            if (const auto nth = nday->find("nthOfPeriod"); nth != nday->end()) {
                const auto number = integer_text(nth->second);
                if (!number) return std::nullopt;
                days += *number;
            }
            days += text::ascii_upper(*day);
        }
        add("BYDAY", days);
    }
    if (const auto it = rule->find("byMonth"); it != rule->end() && it->second.is_array()) {
        std::string months;
        for (const json::Value& entry : *it->second.as_array()) {
            if (!entry.is_string()) return std::nullopt;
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
    if (const std::string* rscale = member_string(*rule, "rscale")) add("RSCALE", text::ascii_upper(*rscale));
    if (const std::string* skip = member_string(*rule, "skip")) add("SKIP", text::ascii_upper(*skip));
    return out;
}

// ---- participants, locations, links, meetings, alerts -----------------------------------------

std::string id_of(std::size_t n) {
    return fmt::format("{:04}", n);
}

constexpr std::pair<std::string_view, std::string_view> event_statuses[] = {
    {"CONFIRMED", "confirmed"}, {"CANCELLED", "cancelled"}, {"TENTATIVE", "tentative"}};
constexpr std::pair<std::string_view, std::string_view> transparencies[] = {{"OPAQUE", "busy"},
                                                                            {"TRANSPARENT", "free"}};
constexpr std::pair<std::string_view, std::string_view> classes[] = {
    {"PUBLIC", "public"}, {"PRIVATE", "private"}, {"CONFIDENTIAL", "secret"}};

template <std::size_t N>
std::optional<std::string_view> translate(std::string_view from,
                                          const std::pair<std::string_view, std::string_view> (&table)[N],
                                          bool forward) {
    for (const auto& [ical_text, js_text] : table) {
        if (forward && from == ical_text) return js_text;
        if (!forward && from == js_text) return ical_text;
    }
    return std::nullopt;
}

Object participant_of(const Property& property) {
    const bool organizer = text::equals_ignoring_ascii_case(property.name, "ORGANIZER");
    Object out{{"@type", json::Value("Participant")}};
    if (text::starts_with_ignoring_ascii_case(property.value, "mailto:")) {
        out["sendTo"] = Object{{"imip", json::Value(property.value)}};
        out["email"] = property.value.substr(7);
    } else {
        out["sendTo"] = Object{{"other", json::Value(property.value)}};
    }
    if (auto name = param_text(property, "CN")) out["name"] = std::move(*name);
    if (auto kind = param_text(property, "CUTYPE")) out["kind"] = text::ascii_lower(*kind);
    if (organizer) {
        out["roles"] = Object{{"owner", json::Value(true)}};
        return out;
    }
    const std::string role = param_text(property, "ROLE").value_or("REQ-PARTICIPANT");
    Object roles;
    if (role == "NON-PARTICIPANT") {
        roles["informational"] = true;
    } else {
        roles["attendee"] = true;
        if (role == "CHAIR") roles["chair"] = true;
        if (role == "OPT-PARTICIPANT") roles["optional"] = true;
    }
    out["roles"] = std::move(roles);
    if (auto status = param_text(property, "PARTSTAT"))
        out["participationStatus"] = text::ascii_lower(*status);
    if (auto rsvp = param_text(property, "RSVP")) out["expectReply"] = *rsvp == "TRUE";
    return out;
}

std::vector<Property> participant_properties(const Object& participant) {
    std::string address;
    if (const Object* send_to = member_object(participant, "sendTo")) {
        if (const std::string* imip = member_string(*send_to, "imip"))
            address = *imip;
        else if (const std::string* other = member_string(*send_to, "other"))
            address = *other;
    }
    if (address.empty())
        if (const std::string* email = member_string(participant, "email")) address = "mailto:" + *email;
    if (address.empty()) return {};
    const Object* roles = member_object(participant, "roles");
    const auto has = [roles](std::string_view role) { return roles != nullptr && member_true(*roles, role); };
    std::vector<Property> out;
    const auto common = [&](std::string name) {
        Property property{std::move(name), {}, address};
        if (const std::string* cn = member_string(participant, "name"))
            property.parameters.push_back(Parameter{"CN", ical::write_parameter_value(*cn)});
        if (const std::string* kind = member_string(participant, "kind"))
            property.parameters.push_back(
                Parameter{"CUTYPE", ical::write_parameter_value(text::ascii_upper(*kind))});
        return property;
    };
    if (has("owner")) out.push_back(common("ORGANIZER"));
    if (has("attendee") || has("informational") || has("chair") || roles == nullptr) {
        Property attendee = common("ATTENDEE");
        if (has("chair"))
            attendee.parameters.push_back(Parameter{"ROLE", "CHAIR"});
        else if (has("optional"))
            attendee.parameters.push_back(Parameter{"ROLE", "OPT-PARTICIPANT"});
        else if (has("informational") && !has("attendee"))
            attendee.parameters.push_back(Parameter{"ROLE", "NON-PARTICIPANT"});
        if (const std::string* status = member_string(participant, "participationStatus"))
            attendee.parameters.push_back(
                Parameter{"PARTSTAT", ical::write_parameter_value(text::ascii_upper(*status))});
        if (const auto it = participant.find("expectReply"); it != participant.end() && it->second.is_bool())
            attendee.parameters.push_back(Parameter{"RSVP", *it->second.as_bool() ? "TRUE" : "FALSE"});
        out.push_back(std::move(attendee));
    }
    return out;
}

Object location_of(const Property& property) {
    return Object{{"@type", json::Value("Location")}, {"name", json::Value(property.value)}};
}

std::vector<Property> location_properties(const Object& location) {
    const std::string* name = member_string(location, "name");
    if (name == nullptr) return {};
    return {Property{"LOCATION", {}, *name}};
}

bool binary_attachment(const Property& property) {
    const auto encoding = param_text(property, "ENCODING");
    return encoding && text::equals_ignoring_ascii_case(*encoding, "BASE64");
}

Object link_of(const Property& property) {
    Object out{{"@type", json::Value("Link")}, {"rel", json::Value("enclosure")}};
    const auto type = param_text(property, "FMTTYPE");
    if (binary_attachment(property))
        out["href"] = "data:" + type.value_or("application/octet-stream") + ";base64," + property.value;
    else
        out["href"] = property.value;
    if (type) out["contentType"] = *type;
    if (auto title = param_text(property, "FILENAME")) out["title"] = std::move(*title);
    if (auto size = param_text(property, "SIZE"))
        if (const auto n = signed_number(*size); n && *n >= 0) out["size"] = *n;
    return out;
}

std::vector<Property> link_properties(const Object& link) {
    const std::string* href = member_string(link, "href");
    if (href == nullptr) return {};
    Property property{"ATTACH", {}, *href};
    const std::string* type = member_string(link, "contentType");
    if (type) property.parameters.push_back(Parameter{"FMTTYPE", ical::write_parameter_value(*type)});
    if (const std::string* title = member_string(link, "title"))
        property.parameters.push_back(Parameter{"FILENAME", ical::write_parameter_value(*title)});
    if (const auto it = link.find("size"); it != link.end())
        if (const auto size = integer_text(it->second))
            property.parameters.push_back(Parameter{"SIZE", *size});
    const std::size_t base64 = href->find(";base64,");
    if (href->starts_with("data:") && base64 != std::string::npos) {
        property.value = href->substr(base64 + 8);
        if (type == nullptr)
            property.parameters.push_back(
                Parameter{"FMTTYPE", ical::write_parameter_value(href->substr(5, base64 - 5))});
        property.parameters.push_back(Parameter{"ENCODING", "BASE64"});
        property.parameters.push_back(Parameter{"VALUE", "BINARY"});
    }
    return {std::move(property)};
}

Object virtual_location_of(const Property& property) {
    Object out{{"@type", json::Value("VirtualLocation")}, {"uri", json::Value(property.value)}};
    if (auto label = param_text(property, "LABEL")) out["name"] = std::move(*label);
    if (auto features = param_text(property, "FEATURE")) {
        Object set;
        for (const std::string_view feature : text::split(*features, ','))
            if (!feature.empty()) set[text::ascii_lower(feature)] = true;
        out["features"] = std::move(set);
    }
    return out;
}

std::vector<Property> virtual_location_properties(const Object& location) {
    const std::string* uri = member_string(location, "uri");
    if (uri == nullptr) return {};
    Property property{"CONFERENCE", {Parameter{"VALUE", "URI"}}, *uri};
    if (const Object* features = member_object(location, "features")) {
        std::string list;
        for (const auto& [feature, on] : *features) {
            if (on.as_bool() != true) continue;
            if (!list.empty()) list += ',';
            list += text::ascii_upper(feature);
        }
        if (!list.empty())
            property.parameters.push_back(Parameter{"FEATURE", ical::write_parameter_value(list)});
    }
    if (const std::string* name = member_string(location, "name"))
        property.parameters.push_back(Parameter{"LABEL", ical::write_parameter_value(*name)});
    return {std::move(property)};
}

Object alert_of(const Component& alarm) {
    Object out{{"@type", json::Value("Alert")}};
    const Property* action = nullptr;
    const Property* trigger = nullptr;
    for (const Property& property : alarm.properties) {
        if (action == nullptr && text::equals_ignoring_ascii_case(property.name, "ACTION"))
            action = &property;
        if (trigger == nullptr && text::equals_ignoring_ascii_case(property.name, "TRIGGER"))
            trigger = &property;
    }
    out["action"] =
        action != nullptr && text::equals_ignoring_ascii_case(action->value, "EMAIL") ? "email" : "display";
    if (trigger == nullptr) {
        out["trigger"] = Object{{"@type", json::Value("UnknownTrigger")}};
        return out;
    }
    const auto value_type = param_text(*trigger, "VALUE");
    if (const auto stamp = ical::read_date_time_value(trigger->value);
        stamp && stamp->form == Form::Utc &&
        (!value_type || text::equals_ignoring_ascii_case(*value_type, "DATE-TIME"))) {
        out["trigger"] = Object{{"@type", json::Value("AbsoluteTrigger")},
                                {"when", json::Value(js_local(stamp->seconds) + "Z")}};
        return out;
    }
    std::string_view offset = trigger->value;
    if (!offset.empty() && offset.front() == '+') offset.remove_prefix(1);
    const auto related = param_text(*trigger, "RELATED");
    out["trigger"] =
        Object{{"@type", json::Value("OffsetTrigger")},
               {"offset", json::Value(offset)},
               {"relativeTo",
                json::Value(related && text::equals_ignoring_ascii_case(*related, "END") ? "end" : "start")}};
    return out;
}

std::optional<Component> alarm_component(const Object& alert) {
    const Object* trigger = member_object(alert, "trigger");
    if (trigger == nullptr) return std::nullopt;
    const std::string* action = member_string(alert, "action");
    const bool email = action != nullptr && *action == "email";
    Component alarm{"VALARM", {Property{"ACTION", {}, email ? "EMAIL" : "DISPLAY"}}, {}};
    const std::string* type = member_string(*trigger, "@type");
    if (type != nullptr && *type == "AbsoluteTrigger") {
        const std::string* when = member_string(*trigger, "when");
        if (when == nullptr || when->size() != 20 || when->back() != 'Z') return std::nullopt;
        const auto local = read_js_local(std::string_view(*when).substr(0, 19));
        if (!local) return std::nullopt;
        alarm.properties.push_back(Property{
            "TRIGGER", {Parameter{"VALUE", "DATE-TIME"}}, ical::format_local_date_time(*local) + "Z"});
    } else if (type != nullptr && *type == "OffsetTrigger") {
        const std::string* offset = member_string(*trigger, "offset");
        if (offset == nullptr) return std::nullopt;
        Property property{"TRIGGER", {}, *offset};
        const std::string* relative = member_string(*trigger, "relativeTo");
        if (relative != nullptr && *relative == "end")
            property.parameters.push_back(Parameter{"RELATED", "END"});
        alarm.properties.push_back(std::move(property));
    } else {
        return std::nullopt;
    }
    alarm.properties.push_back(Property{"DESCRIPTION", {}, "Reminder"});
    if (email) alarm.properties.push_back(Property{"SUMMARY", {}, "Reminder"});
    return alarm;
}

// A member map ("participants", "links", ...) written back as properties: the source property kept
// under each entry's "iCalendar" member wins while it still converts to the entry.
template <class ToJs, class FromJs>
bool write_entries(const Object& event, std::string_view member, ToJs to_js, FromJs from_js,
                   std::vector<Property>& out) {
    const Object* entries = member_object(event, member);
    if (entries == nullptr) return true;
    for (const auto& [id, value] : *entries) {
        const Object* entry = value.as_object();
        if (entry == nullptr) continue;
        Object plain = *entry;
        plain.erase("iCalendar");
        if (const Object* kept = member_object(*entry, "iCalendar")) {
            if (const auto it = kept->find("property"); it != kept->end()) {
                if (auto original = property_of_raw(it->second); original && to_js(*original) == plain) {
                    out.push_back(std::move(*original));
                    continue;
                }
            }
        }
        for (Property& property : from_js(plain))
            out.push_back(std::move(property));
    }
    return true;
}

// ---- one VEVENT to one object -----------------------------------------------------------------

struct Converted {
    Object event;
    Frame frame;
};

const std::set<std::string, std::less<>> recurrence_members{"recurrenceRules", "excludedRecurrenceRules",
                                                            "recurrenceOverrides", "recurrenceId",
                                                            "recurrenceIdTimeZone"};

std::optional<Converted> convert_event(const Component& vevent) {
    Object event{{"@type", json::Value("Event")}};
    Object converted;
    Array raw_properties;
    Array raw_components;
    Object participants;
    Object locations;
    Object links;
    Object virtual_locations;
    Object alerts;
    Array rules;
    Array exclusion_rules;
    Object overrides;
    std::set<std::string, std::less<>> seen;
    Frame frame;
    std::optional<ical::DateTimeValue> start;
    const Property* end = nullptr;
    std::vector<const Property*> dated;  // RDATE and EXDATE, read once the frame is known
    std::size_t next_id = 1;

    const auto keep_parameters = [&converted](std::string_view member, const Property& property,
                                              std::initializer_list<std::string_view> expressed) {
        Object parameters = parameters_except(property, expressed);
        if (!parameters.empty())
            converted[std::string(member)] = Object{{"parameters", json::Value(std::move(parameters))}};
    };
    const auto with_source = [](Object entry, json::Value source, std::string_view key) {
        entry["iCalendar"] = Object{{std::string(key), std::move(source)}};
        return json::Value(std::move(entry));
    };

    for (const Property& property : vevent.properties) {
        const std::string name = text::ascii_upper(property.name);
        const bool first = !seen.contains(name);
        seen.insert(name);
        const auto simple = [&](std::string_view member, json::Value value) {
            event[std::string(member)] = std::move(value);
            keep_parameters(member, property, {});
        };
        if (first && name == "UID") {
            simple("uid", json::Value(property.value));
        } else if (first && name == "SUMMARY") {
            simple("title", json::Value(property.value));
        } else if (first && name == "DESCRIPTION") {
            simple("description", json::Value(property.value));
        } else if (first && name == "DTSTART") {
            start = ical::read_date_time_value(property.value);
            if (!start) return std::nullopt;
            frame = frame_of(property, *start);
            event["start"] = js_local(start->seconds);
            if (start->form == Form::Date) event["showWithoutTime"] = true;
            if (frame.utc) event["timeZone"] = "Etc/UTC";
            if (frame.zone) event["timeZone"] = *frame.zone;
            keep_parameters("start", property, {"VALUE"});
            if (frame.tzid_form) {
                json::Value& entry = converted["start"];
                if (!entry.is_object()) entry = Object{};
                (*entry.as_object())["tzid"] = true;
            }
        } else if (first && name == "DTEND") {
            end = &property;
        } else if (first && name == "DURATION") {
            std::string_view duration = property.value;
            if (!duration.empty() && duration.front() == '+') duration.remove_prefix(1);
            if (!read_duration(duration)) return std::nullopt;
            simple("duration", json::Value(duration));
        } else if (first && name == "RECURRENCE-ID") {
            const auto stamp = ical::read_date_time_value(property.value);
            if (!stamp) return std::nullopt;
            const Frame own = frame_of(property, *stamp);
            event["recurrenceId"] = js_local(stamp->seconds);
            if (own.utc) event["recurrenceIdTimeZone"] = "Etc/UTC";
            if (own.zone) event["recurrenceIdTimeZone"] = *own.zone;
            keep_parameters("recurrenceId", property, {"VALUE"});
        } else if (name == "RRULE" || name == "EXRULE") {
            dated.push_back(&property);
        } else if (name == "RDATE" || name == "EXDATE") {
            dated.push_back(&property);
        } else if (first && name == "STATUS" && translate(property.value, event_statuses, true)) {
            simple("status", json::Value(*translate(property.value, event_statuses, true)));
        } else if (first && name == "TRANSP" && translate(property.value, transparencies, true)) {
            simple("freeBusyStatus", json::Value(*translate(property.value, transparencies, true)));
        } else if (first && name == "CLASS" && translate(property.value, classes, true)) {
            simple("privacy", json::Value(*translate(property.value, classes, true)));
        } else if (first && (name == "PRIORITY" || name == "SEQUENCE") && signed_number(property.value) &&
                   *signed_number(property.value) >= 0) {
            simple(name == "PRIORITY" ? "priority" : "sequence", json::Value(*signed_number(property.value)));
        } else if (first && name == "COLOR") {
            simple("color", json::Value(property.value));
        } else if (first && (name == "CREATED" || name == "LAST-MODIFIED") &&
                   ical::read_date_time_value(property.value) &&
                   ical::read_date_time_value(property.value)->form == Form::Utc) {
            simple(name == "CREATED" ? "created" : "updated",
                   json::Value(js_local(ical::read_date_time_value(property.value)->seconds) + "Z"));
        } else if (name == "ORGANIZER" || name == "ATTENDEE") {
            participants[id_of(next_id++)] =
                with_source(participant_of(property), raw_property(property), "property");
            if (name == "ORGANIZER" && text::starts_with_ignoring_ascii_case(property.value, "mailto:"))
                event["replyTo"] = Object{{"imip", json::Value(property.value)}};
        } else if (name == "LOCATION") {
            locations[id_of(next_id++)] =
                with_source(location_of(property), raw_property(property), "property");
        } else if (name == "ATTACH") {
            links[id_of(next_id++)] = with_source(link_of(property), raw_property(property), "property");
        } else if (name == "CONFERENCE") {
            virtual_locations[id_of(next_id++)] =
                with_source(virtual_location_of(property), raw_property(property), "property");
        } else {
            raw_properties.push_back(raw_property(property));
        }
    }
    if (!start || !event.contains("uid")) return std::nullopt;

    if (end != nullptr) {
        const auto stamp = ical::read_date_time_value(end->value);
        if (!stamp || (stamp->form == Form::Date) != (start->form == Form::Date)) return std::nullopt;
        const Frame end_frame = frame_of(*end, *stamp);
        if (start->form == Form::Date) {
            const std::int64_t days = (stamp->seconds - start->seconds) / 86400;
            if (days < 0) return std::nullopt;
            event["duration"] = fmt::format("P{}D", days);
        } else {
            const auto from = instant_of(start->seconds, frame);
            const auto to = instant_of(stamp->seconds, end_frame.utc || end_frame.zone ? end_frame : frame);
            if (!from || !to || *to < *from) return std::nullopt;
            event["duration"] = exact_duration(*to - *from);
            const std::optional<std::string> end_zone =
                end_frame.utc ? std::optional<std::string>("Etc/UTC") : end_frame.zone;
            const std::optional<std::string> start_zone =
                frame.utc ? std::optional<std::string>("Etc/UTC") : frame.zone;
            if (end_zone && end_zone != start_zone) event["endTimeZone"] = *end_zone;
        }
        Object entry{{"property", json::Value("DTEND")}};
        if (Object parameters = parameters_except(*end, {"VALUE"}); !parameters.empty())
            entry["parameters"] = std::move(parameters);
        converted["duration"] = std::move(entry);
    }

    for (const Property* property : dated) {
        const std::string name = text::ascii_upper(property->name);
        if (name == "RRULE" || name == "EXRULE") {
            auto rule = rule_of(property->value, frame);
            if (!rule) return std::nullopt;
            (name == "RRULE" ? rules : exclusion_rules).push_back(std::move(*rule));
            continue;
        }
        const auto type = param_text(*property, "VALUE");
        if (type && text::equals_ignoring_ascii_case(*type, "PERIOD")) return std::nullopt;
        for (const std::string_view item : text::split(property->value, ',')) {
            const auto stamp = ical::read_date_time_value(item);
            if (!stamp) return std::nullopt;
            const auto local = local_for(*property, *stamp, frame);
            if (!local) return std::nullopt;
            json::Value& entry = overrides[js_local(*local)];
            if (!entry.is_object()) entry = Object{};
            if (name == "EXDATE") (*entry.as_object())["excluded"] = true;
        }
    }

    for (const Component& sub : vevent.components) {
        if (text::equals_ignoring_ascii_case(sub.name, "VALARM"))
            alerts[id_of(next_id++)] = with_source(alert_of(sub), raw_component(sub), "component");
        else
            raw_components.push_back(raw_component(sub));
    }

    const auto set_if = [&event](std::string_view member, auto&& value) {
        if (!value.empty()) event[std::string(member)] = std::move(value);
    };
    set_if("participants", participants);
    set_if("locations", locations);
    set_if("links", links);
    set_if("virtualLocations", virtual_locations);
    set_if("alerts", alerts);
    set_if("recurrenceRules", rules);
    set_if("excludedRecurrenceRules", exclusion_rules);
    set_if("recurrenceOverrides", overrides);
    Object kept;
    if (!converted.empty()) kept["convertedProperties"] = std::move(converted);
    if (!raw_properties.empty()) kept["properties"] = std::move(raw_properties);
    if (!raw_components.empty()) kept["components"] = std::move(raw_components);
    set_if("iCalendar", kept);
    return Converted{std::move(event), frame};
}

// The patch that turns the master (without its recurrence members) into `instance`.
Object patch_of(const Object& master, const Object& instance) {
    Object patch;
    for (const auto& [key, value] : instance) {
        if (recurrence_members.contains(key)) continue;
        const auto it = master.find(key);
        if (it == master.end() || it->second != value || key == "start") patch[key] = value;
    }
    for (const auto& [key, value] : master)
        if (!recurrence_members.contains(key) && !instance.contains(key)) patch[key] = json::Value();
    return patch;
}

// RFC 8984 section 1.4.9: keys are JSON pointers without the leading "/"; null removes.
std::optional<Object> apply_patch(Object base, const Object& patch) {
    for (const auto& [path, value] : patch) {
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

std::optional<json::Value> series_of(const std::vector<const Component*>& vevents) {
    const Component* master_component = nullptr;
    for (const Component* vevent : vevents) {
        const bool has_id = std::any_of(
            vevent->properties.begin(), vevent->properties.end(),
            [](const Property& p) { return text::equals_ignoring_ascii_case(p.name, "RECURRENCE-ID"); });
        if (!has_id && master_component == nullptr) master_component = vevent;
    }
    if (master_component == nullptr) {
        // A lone instance without its series stands for itself, with its own recurrence id.
        if (vevents.size() != 1) return std::nullopt;
        auto single = convert_event(*vevents.front());
        if (!single) return std::nullopt;
        return json::Value(std::move(single->event));
    }
    auto master = convert_event(*master_component);
    if (!master) return std::nullopt;
    Object overrides;
    if (const Object* existing = member_object(master->event, "recurrenceOverrides")) overrides = *existing;
    for (const Component* vevent : vevents) {
        if (vevent == master_component) continue;
        auto instance = convert_event(*vevent);
        if (!instance) return std::nullopt;
        const Property* recurrence_id = nullptr;
        for (const Property& property : vevent->properties)
            if (recurrence_id == nullptr && text::equals_ignoring_ascii_case(property.name, "RECURRENCE-ID"))
                recurrence_id = &property;
        if (recurrence_id == nullptr) return std::nullopt;  // a second master
        const auto stamp = ical::read_date_time_value(recurrence_id->value);
        if (!stamp) return std::nullopt;
        const auto local = local_for(*recurrence_id, *stamp, master->frame);
        if (!local) return std::nullopt;
        Object patch = patch_of(master->event, instance->event);
        json::Value& entry = overrides[js_local(*local)];
        if (entry.is_object())
            for (auto& [key, value] : patch)
                (*entry.as_object())[key] = std::move(value);
        else
            entry = std::move(patch);
    }
    if (!overrides.empty()) master->event["recurrenceOverrides"] = std::move(overrides);
    return json::Value(std::move(master->event));
}

// ---- one object to VEVENTs --------------------------------------------------------------------

const Object* converted_entry(const Object& event, std::string_view member) {
    const Object* kept = member_object(event, "iCalendar");
    const Object* converted = kept ? member_object(*kept, "convertedProperties") : nullptr;
    return converted ? member_object(*converted, member) : nullptr;
}

const Object* converted_parameters(const Object& event, std::string_view member) {
    const Object* entry = converted_entry(event, member);
    return entry ? member_object(*entry, "parameters") : nullptr;
}

bool has_tzid(const Object* parameters) {
    if (parameters == nullptr) return false;
    return std::any_of(parameters->begin(), parameters->end(), [](const auto& entry) {
        return text::equals_ignoring_ascii_case(entry.first, "TZID");
    });
}

// A date property with these wall-clock values written in `frame`.
Property date_property(std::string name, const std::vector<std::int64_t>& locals, const Frame& frame,
                       const Object* parameters) {
    Property property{std::move(name), {}, {}};
    add_parameters(property, parameters);
    if (frame.date) {
        if (!std::any_of(property.parameters.begin(), property.parameters.end(), [](const Parameter& p) {
                return text::equals_ignoring_ascii_case(p.name, "VALUE");
            }))
            property.parameters.push_back(Parameter{"VALUE", "DATE"});
    } else if (frame.zone && !has_tzid(parameters)) {
        property.parameters.insert(property.parameters.begin(),
                                   Parameter{"TZID", ical::write_parameter_value(*frame.zone)});
    }
    for (const std::int64_t local : locals) {
        if (!property.value.empty()) property.value += ',';
        property.value += frame.date ? ical::format_local_date(local)
                                     : ical::format_local_date_time(local) + (frame.utc ? "Z" : "");
    }
    return property;
}

Frame frame_of_event(const Object& event) {
    Frame frame;
    frame.date = member_true(event, "showWithoutTime");
    const std::string* zone = member_string(event, "timeZone");
    if (zone != nullptr && !frame.date) {
        const Object* entry = converted_entry(event, "start");
        frame.tzid_form = entry != nullptr && member_true(*entry, "tzid");
        if (*zone == "Etc/UTC" && !frame.tzid_form)
            frame.utc = true;
        else
            frame.zone = *zone;
    }
    return frame;
}

template <std::size_t N>
void add_translated(const Object& event, std::string_view member, std::string_view name,
                    const std::pair<std::string_view, std::string_view> (&table)[N], Component& out) {
    const std::string* value = member_string(event, member);
    if (value == nullptr) return;
    const auto translated = translate(*value, table, false);
    if (!translated) return;
    Property property{std::string(name), {}, std::string(*translated)};
    add_parameters(property, converted_parameters(event, member));
    out.properties.push_back(std::move(property));
}

// The VEVENT of one object: a master (no `recurrence_id`), or an instance of `master_frame`'s series.
std::optional<Component> write_event(const Object& event, const Frame* master_frame,
                                     std::optional<std::int64_t> recurrence_id,
                                     std::vector<std::int64_t>* rdates, std::vector<std::int64_t>* exdates) {
    Component out{"VEVENT", {}, {}};
    const std::string* uid = member_string(event, "uid");
    const std::string* start_text = member_string(event, "start");
    if (uid == nullptr || start_text == nullptr) return std::nullopt;
    const auto start = read_js_local(*start_text);
    if (!start) return std::nullopt;
    const Frame frame = frame_of_event(event);

    Property uid_property{"UID", {}, *uid};
    add_parameters(uid_property, converted_parameters(event, "uid"));
    out.properties.push_back(std::move(uid_property));
    if (recurrence_id) {
        out.properties.push_back(date_property("RECURRENCE-ID", {*recurrence_id}, *master_frame,
                                               converted_parameters(event, "recurrenceId")));
    } else if (const std::string* own = member_string(event, "recurrenceId")) {
        const auto local = read_js_local(*own);
        if (!local) return std::nullopt;
        Frame own_frame = frame;
        if (const std::string* zone = member_string(event, "recurrenceIdTimeZone")) {
            own_frame.utc = *zone == "Etc/UTC";
            own_frame.zone = own_frame.utc ? std::nullopt : std::optional<std::string>(*zone);
        }
        out.properties.push_back(
            date_property("RECURRENCE-ID", {*local}, own_frame, converted_parameters(event, "recurrenceId")));
    }
    out.properties.push_back(date_property("DTSTART", {*start}, frame, converted_parameters(event, "start")));

    if (const std::string* duration = member_string(event, "duration")) {
        const auto length = read_duration(*duration);
        if (!length) return std::nullopt;
        const Object* entry = converted_entry(event, "duration");
        const std::string* origin = entry ? member_string(*entry, "property") : nullptr;
        const Object* parameters = entry ? member_object(*entry, "parameters") : nullptr;
        if (origin != nullptr && *origin == "DTEND") {
            if (frame.date) {
                out.properties.push_back(date_property(
                    "DTEND", {*start + static_cast<std::int64_t>(length->days) * 86400 + length->seconds},
                    frame, parameters));
            } else {
                const auto from = instant_of(*start, frame);
                if (!from) return std::nullopt;
                const auto zone = database_zone(frame);
                const auto from_instant = text::Instant::from_unix(*from);
                if (!zone || !from_instant) return std::nullopt;
                const auto to = ical::add_span(*from_instant, ical::EventSpan{ical::EventSpan::Nominal{
                                                                  *zone, length->days, length->seconds}});
                if (!to) return std::nullopt;
                Frame end_frame = frame;
                if (const std::string* end_zone = member_string(event, "endTimeZone")) {
                    end_frame.utc = *end_zone == "Etc/UTC";
                    end_frame.zone = end_frame.utc ? std::nullopt : std::optional<std::string>(*end_zone);
                    end_frame.tzid_form = false;
                }
                out.properties.push_back(
                    date_property("DTEND", {local_in(to->unix_seconds(), end_frame)}, end_frame, parameters));
            }
        } else {
            Property property{"DURATION", {}, *duration};
            add_parameters(property, parameters);
            out.properties.push_back(std::move(property));
        }
    }

    for (const auto& [member, name] :
         {std::pair{"recurrenceRules", "RRULE"}, std::pair{"excludedRecurrenceRules", "EXRULE"}}) {
        const auto it = event.find(member);
        if (it == event.end() || !it->second.is_array()) continue;
        for (const json::Value& rule : *it->second.as_array()) {
            auto written = rule_text(rule, frame);
            if (!written) return std::nullopt;
            out.properties.push_back(Property{name, {}, std::move(*written)});
        }
    }
    if (rdates != nullptr && !rdates->empty())
        out.properties.push_back(date_property("RDATE", *rdates, frame, nullptr));
    if (exdates != nullptr && !exdates->empty())
        out.properties.push_back(date_property("EXDATE", *exdates, frame, nullptr));

    for (const auto& [member, name] : {std::pair{"title", "SUMMARY"}, std::pair{"description", "DESCRIPTION"},
                                       std::pair{"color", "COLOR"}}) {
        if (const std::string* value = member_string(event, member)) {
            Property property{name, {}, *value};
            add_parameters(property, converted_parameters(event, member));
            out.properties.push_back(std::move(property));
        }
    }
    add_translated(event, "status", "STATUS", event_statuses, out);
    add_translated(event, "freeBusyStatus", "TRANSP", transparencies, out);
    add_translated(event, "privacy", "CLASS", classes, out);
    for (const auto& [member, name] :
         {std::pair{"priority", "PRIORITY"}, std::pair{"sequence", "SEQUENCE"}}) {
        if (const auto it = event.find(member); it != event.end())
            if (const auto number = integer_text(it->second)) {
                Property property{name, {}, *number};
                add_parameters(property, converted_parameters(event, member));
                out.properties.push_back(std::move(property));
            }
    }
    for (const auto& [member, name] :
         {std::pair{"created", "CREATED"}, std::pair{"updated", "LAST-MODIFIED"}}) {
        const std::string* value = member_string(event, member);
        if (value == nullptr || value->size() < 20 || value->back() != 'Z') continue;
        if (const auto local = read_js_local(std::string_view(*value).substr(0, 19)))
            out.properties.push_back(Property{name, {}, ical::format_local_date_time(*local) + "Z"});
    }

    write_entries(event, "locations", location_of, location_properties, out.properties);
    write_entries(event, "participants", participant_of, participant_properties, out.properties);
    write_entries(event, "links", link_of, link_properties, out.properties);
    write_entries(event, "virtualLocations", virtual_location_of, virtual_location_properties,
                  out.properties);

    const Object* kept = member_object(event, "iCalendar");
    if (kept != nullptr) {
        if (const auto it = kept->find("properties"); it != kept->end() && it->second.is_array())
            for (const json::Value& raw : *it->second.as_array())
                if (auto property = property_of_raw(raw)) out.properties.push_back(std::move(*property));
    }
    if (const Object* alerts = member_object(event, "alerts")) {
        for (const auto& [id, value] : *alerts) {
            const Object* alert = value.as_object();
            if (alert == nullptr) continue;
            Object plain = *alert;
            plain.erase("iCalendar");
            const Object* source = member_object(*alert, "iCalendar");
            const auto original = source && source->contains("component")
                                      ? component_of_raw(source->at("component"))
                                      : std::nullopt;
            if (original && alert_of(*original) == plain) {
                out.components.push_back(*original);
            } else if (auto alarm = alarm_component(plain)) {
                out.components.push_back(std::move(*alarm));
            }
        }
    }
    if (kept != nullptr) {
        if (const auto it = kept->find("components"); it != kept->end() && it->second.is_array())
            for (const json::Value& raw : *it->second.as_array())
                if (auto component = component_of_raw(raw)) out.components.push_back(std::move(*component));
    }
    return out;
}

bool write_series(const Object& event, std::vector<Component>& out) {
    const Frame frame = frame_of_event(event);
    std::vector<std::int64_t> rdates;
    std::vector<std::int64_t> exdates;
    std::vector<std::pair<std::int64_t, Object>> instances;
    if (const Object* overrides = member_object(event, "recurrenceOverrides")) {
        Object base = event;
        for (const auto& member : recurrence_members)
            base.erase(member);
        for (const auto& [key, value] : *overrides) {
            const auto local = read_js_local(key);
            const Object* patch = value.as_object();
            if (!local || patch == nullptr) return false;
            if (patch->empty()) {
                rdates.push_back(*local);
                continue;
            }
            if (member_true(*patch, "excluded")) {
                exdates.push_back(*local);
                if (patch->size() == 1) continue;
            }
            Object changes = *patch;
            changes.erase("excluded");
            auto instance = apply_patch(base, changes);
            if (!instance) return false;
            instances.emplace_back(*local, std::move(*instance));
        }
    }
    auto master = write_event(event, nullptr, std::nullopt, &rdates, &exdates);
    if (!master) return false;
    out.push_back(std::move(*master));
    for (const auto& [local, instance] : instances) {
        auto written = write_event(instance, &frame, local, nullptr, nullptr);
        if (!written) return false;
        out.push_back(std::move(*written));
    }
    return true;
}

bool is_type(const json::Value& value, std::string_view type) {
    const Object* object = value.as_object();
    const std::string* found = object ? member_string(*object, "@type") : nullptr;
    return found != nullptr && *found == type;
}

}  // namespace

std::optional<json::Value> from_icalendar(const Component& vcalendar) {
    std::vector<std::string> order;
    std::vector<std::vector<const Component*>> series;
    for (const Component& component : vcalendar.components) {
        if (!text::equals_ignoring_ascii_case(component.name, "VEVENT")) continue;
        const Property* uid = nullptr;
        for (const Property& property : component.properties)
            if (uid == nullptr && text::equals_ignoring_ascii_case(property.name, "UID")) uid = &property;
        if (uid == nullptr) return std::nullopt;
        const auto at = std::find(order.begin(), order.end(), uid->value);
        if (at == order.end()) {
            order.push_back(uid->value);
            series.push_back({&component});
        } else {
            series[static_cast<std::size_t>(at - order.begin())].push_back(&component);
        }
    }
    if (series.empty()) return std::nullopt;
    Array entries;
    for (const auto& vevents : series) {
        auto event = series_of(vevents);
        if (!event) return std::nullopt;
        entries.push_back(std::move(*event));
    }
    if (entries.size() == 1) return std::move(entries.front());
    return json::Value(Object{{"@type", json::Value("Group")}, {"entries", json::Value(std::move(entries))}});
}

std::optional<Component> to_icalendar(const json::Value& object) {
    Component calendar{"VCALENDAR", {Property{"VERSION", {}, "2.0"}}, {}};
    const Object* root = object.as_object();
    if (root == nullptr) return std::nullopt;
    if (is_type(object, "Event")) {
        if (!write_series(*root, calendar.components)) return std::nullopt;
        return calendar;
    }
    if (!is_type(object, "Group")) return std::nullopt;
    if (const std::string* prod_id = member_string(*root, "prodId"))
        calendar.properties.push_back(Property{"PRODID", {}, *prod_id});
    const auto entries = root->find("entries");
    if (entries == root->end() || !entries->second.is_array()) return std::nullopt;
    for (const json::Value& entry : *entries->second.as_array()) {
        if (!is_type(entry, "Event")) return std::nullopt;
        if (!write_series(*entry.as_object(), calendar.components)) return std::nullopt;
    }
    if (calendar.components.empty()) return std::nullopt;
    return calendar;
}

std::optional<json::Value> read(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    if (!value) return std::nullopt;
    if (is_type(*value, "Event")) return std::move(*value);
    if (!is_type(*value, "Group")) return std::nullopt;
    const json::Value* entries = value->find("entries");
    if (entries == nullptr || !entries->is_array()) return std::nullopt;
    for (const json::Value& entry : *entries->as_array())
        if (!is_type(entry, "Event")) return std::nullopt;
    return std::move(*value);
}

}  // namespace quorvane::jmap::jscalendar
