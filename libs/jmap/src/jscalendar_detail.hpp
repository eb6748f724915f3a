#pragma once
// What the parts of the JSCalendar conversion share (jscalendar.hpp describes the conversion):
//   jscalendar_properties.cpp   parameters, JSON shorthands and the raw forms kept under "iCalendar"
//   jscalendar_time.cpp         frames of times, JSCalendar dates and durations
//   jscalendar_recurrence.cpp   recurrence rules and the patches of overrides
//   jscalendar_entries.cpp      participants, locations, links, virtual locations and alerts
//   jscalendar_from_ical.cpp    VEVENTs to objects
//   jscalendar_to_ical.cpp      objects to VEVENTs, and reading JSCalendar text
// Private to libs/jmap.

#include <quorvane/ical/date_time.hpp>
#include <quorvane/ical/reader.hpp>
#include <quorvane/ical/time_zone.hpp>
#include <quorvane/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::jmap::jscalendar::detail {

using ical::Component;
using ical::Parameter;
using ical::Property;
using Object = json::Value::Object;
using Array = json::Value::Array;
using Form = ical::DateTimeValue::Form;

// ---- parameters, JSON, kept iCalendar (jscalendar_properties.cpp) ---------------------------------

// The first parameter of this name in any letter case: the tree keeps names as the source wrote them.
[[nodiscard]] const Parameter* find_parameter(const Property& property, std::string_view name);
// Its value as text (ical::read_parameter_value); nullopt when absent or without a value.
[[nodiscard]] std::optional<std::string> param_text(const Property& property, std::string_view name);

[[nodiscard]] const std::string* member_string(const Object& object, std::string_view key);
[[nodiscard]] const Object* member_object(const Object& object, std::string_view key);
[[nodiscard]] bool member_true(const Object& object, std::string_view key);

// An integer written in decimal, a leading "+" allowed.
[[nodiscard]] std::optional<std::int64_t> signed_number(std::string_view text);
// A JSON integer as decimal text; nullopt for any other value.
[[nodiscard]] std::optional<std::string> integer_text(const json::Value& value);

// The form written before: a property as [name, [[parameter, value or null], ...], value] and a
// component as [name, properties, components], names and values exactly as written.
[[nodiscard]] std::optional<Property> property_of_raw(const json::Value& value);
[[nodiscard]] std::optional<Component> component_of_raw(const json::Value& value, std::size_t depth = 0);

// The published JSCalendar-iCalendar mapping's form of the same: a property as a jCal array
// (RFC 7265 section 3.4) [lower-case name, {lower-case parameter: value, or an array for a list},
// type, value], the type "text" where the value is TEXT, the VALUE parameter's type where one is
// given, else "unknown", the value as the component tree holds it; a component as
// [lower-case name, properties, components]. The way back writes names in upper case, a parameter
// list as its values separated by commas and a type other than "text" and "unknown" as VALUE;
// it takes several values as one list separated by commas (refused where the value is TEXT, whose
// commas are escaped) and numbers and booleans as their text.
[[nodiscard]] json::Value jcal_property(const Property& property);
[[nodiscard]] std::optional<Property> property_of_jcal(const json::Value& value);
[[nodiscard]] json::Value jcal_component(const Component& component);
[[nodiscard]] std::optional<Component> component_of_jcal(const json::Value& value, std::size_t depth = 0);

// The source of a participant, location, link or virtual location, kept under the entry's
// "iCalendar" member in the event's own shape: {"props": [the property as jCal]}; and the source
// VALARM of an alert as {"props": [its properties], "comps": [its sub-components]}. The readers
// also take the form written before ({"property": raw} and {"component": raw}); nullopt when the
// member holds neither.
[[nodiscard]] json::Value kept_property(const Property& property);
[[nodiscard]] std::optional<Property> property_of_kept(const Object& kept);
[[nodiscard]] json::Value kept_alarm(const Component& alarm);
[[nodiscard]] std::optional<Component> alarm_of_kept(const Object& kept);
// Whether a property of the component, or of one inside it, names a parameter twice in any letter
// case: jCal names each parameter once, so such a property cannot be kept as written.
[[nodiscard]] bool repeats_a_parameter(const Component& component);

// Whether write_calendar's text of the component reads back as the properties and parameters it
// holds: every property and parameter name letters, digits and "-", no property named BEGIN or END
// (which would open or close a component), every parameter value a list of values each quoted or
// free of ";", ":" and ",", and no parameter named twice on one property (repeats_a_parameter).
// Names and parameters come from the object as it is given, so the way back checks them all.
[[nodiscard]] bool writes_as_built(const Component& component);

// The parameters of a converted property that its JSCalendar member does not express.
[[nodiscard]] Object parameters_except(const Property& property,
                                       std::initializer_list<std::string_view> expressed);
void add_parameters(Property& property, const Object* parameters);

// ---- times (jscalendar_time.cpp) ---------------------------------------------------------------------

// How the times of one event are written: a date, UTC ("Z"), a wall-clock time of a zone, or floating.
struct Frame {
    bool date = false;
    bool utc = false;
    std::optional<std::string> zone;  // the zone name as the event names it
    bool tzid_form = false;           // "Etc/UTC" written as a TZID rather than "Z"
};

[[nodiscard]] std::optional<ical::TimeZone> database_zone(const Frame& frame);
// The instant of a wall-clock time on the frame's clock (floating and unknown zones count as UTC),
// as RFC 5545 section 3.3.5 reads one: the earlier where the time repeats, moved forward by the gap
// where it is skipped.
[[nodiscard]] std::int64_t instant_of(std::int64_t local, const Frame& frame);
[[nodiscard]] std::int64_t local_in(std::int64_t unix_seconds, const Frame& frame);
// The frame a date property of the source is written in.
[[nodiscard]] Frame frame_of(const Property& property, const ical::DateTimeValue& value);
// The moment a value of a date property stands for, as a wall-clock time of `target`.
[[nodiscard]] std::int64_t local_for(const Property& property, const ical::DateTimeValue& value,
                                     const Frame& target);

// "YYYY-MM-DDTHH:MM:SS", the JSCalendar LocalDateTime; "Z" appended makes a UTCDateTime.
[[nodiscard]] std::string js_local(std::int64_t local);
[[nodiscard]] std::optional<std::int64_t> read_js_local(std::string_view text);

// An exact elapsed time as a JSCalendar duration: "PT25H30M", "PT0S".
[[nodiscard]] std::string exact_duration(std::int64_t seconds);

struct Length {
    std::uint64_t days = 0;
    std::int64_t seconds = 0;
};
[[nodiscard]] std::optional<Length> read_duration(std::string_view text);

// ---- recurrence (jscalendar_recurrence.cpp) ----------------------------------------------------------

// An RRULE or EXRULE value as a JSCalendar RecurrenceRule, and back; UNTIL on the event's frame.
[[nodiscard]] std::optional<json::Value> rule_of(std::string_view text, const Frame& frame);
[[nodiscard]] std::optional<std::string> rule_text(const json::Value& value, const Frame& frame);

// The members that make an object a series or an instance of one; no override's patch holds them.
inline constexpr std::string_view recurrence_members[] = {"recurrenceRules", "excludedRecurrenceRules",
                                                          "recurrenceOverrides", "recurrenceId",
                                                          "recurrenceIdTimeZone"};
// The patch that turns the master (without its recurrence members) into `instance`.
[[nodiscard]] Object patch_of(const Object& master, const Object& instance);
[[nodiscard]] std::optional<Object> apply_patch(Object base, const Object& patch);

// ---- entries (jscalendar_entries.cpp) ----------------------------------------------------------------

// Each *_of converts a source property (or VALARM) to its JSCalendar entry; each *_properties (or
// alarm_component) writes an entry as iCalendar again.
[[nodiscard]] Object participant_of(const Property& property);
[[nodiscard]] std::vector<Property> participant_properties(const Object& participant);
[[nodiscard]] Object location_of(const Property& property);
[[nodiscard]] std::vector<Property> location_properties(const Object& location);
[[nodiscard]] Object link_of(const Property& property);
[[nodiscard]] std::vector<Property> link_properties(const Object& link);
[[nodiscard]] Object virtual_location_of(const Property& property);
[[nodiscard]] std::vector<Property> virtual_location_properties(const Object& location);
[[nodiscard]] Object alert_of(const Component& alarm);
[[nodiscard]] std::optional<Component> alarm_component(const Object& alert);

// Values that both sides name, iCalendar's first.
using Translation = std::pair<std::string_view, std::string_view>;
inline constexpr Translation event_statuses[] = {
    {"CONFIRMED", "confirmed"}, {"CANCELLED", "cancelled"}, {"TENTATIVE", "tentative"}};
inline constexpr Translation transparencies[] = {{"OPAQUE", "busy"}, {"TRANSPARENT", "free"}};
inline constexpr Translation classes[] = {
    {"PUBLIC", "public"}, {"PRIVATE", "private"}, {"CONFIDENTIAL", "secret"}};

template <std::size_t N>
[[nodiscard]] std::optional<std::string_view> translate(std::string_view from, const Translation (&table)[N],
                                                        bool forward) {
    for (const auto& [ical_text, js_text] : table) {
        if (forward && from == ical_text) return js_text;
        if (!forward && from == js_text) return ical_text;
    }
    return std::nullopt;
}

}  // namespace quorvane::jmap::jscalendar::detail
