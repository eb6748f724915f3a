// iCalendar to JSCalendar: each VEVENT becomes an object, each series (a master and its overrides)
// one "Event" whose overrides are patches.
#include "jscalendar_detail.hpp"

#include "quorvane/jmap/jscalendar.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/text/ascii.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace quorvane::jmap::jscalendar {
namespace detail {
namespace {

std::string id_of(std::size_t n) {
    return fmt::format("{:04}", n);
}

struct Converted {
    Object event;
    Frame frame;
};

std::optional<Converted> convert_event(const Component& vevent) {
    // jCal holds a parameter name once; one given twice (VALUE=D;VALUE=DATE) would come back as
    // something else, so such an event is not converted.
    if (repeats_a_parameter(vevent)) return std::nullopt;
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
    const auto with_source = [](Object entry, json::Value source) {
        entry["iCalendar"] = std::move(source);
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
            participants[id_of(next_id++)] = with_source(participant_of(property), kept_property(property));
            if (name == "ORGANIZER" && text::starts_with_ignoring_ascii_case(property.value, "mailto:"))
                event["replyTo"] = Object{{"imip", json::Value(property.value)}};
        } else if (name == "LOCATION") {
            locations[id_of(next_id++)] = with_source(location_of(property), kept_property(property));
        } else if (name == "ATTACH") {
            links[id_of(next_id++)] = with_source(link_of(property), kept_property(property));
        } else if (name == "CONFERENCE") {
            virtual_locations[id_of(next_id++)] =
                with_source(virtual_location_of(property), kept_property(property));
        } else {
            raw_properties.push_back(jcal_property(property));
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
            if (to < from) return std::nullopt;
            event["duration"] = exact_duration(to - from);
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
            json::Value& entry = overrides[js_local(local_for(*property, *stamp, frame))];
            if (!entry.is_object()) entry = Object{};
            if (name == "EXDATE") (*entry.as_object())["excluded"] = true;
        }
    }

    for (const Component& sub : vevent.components) {
        if (text::equals_ignoring_ascii_case(sub.name, "VALARM"))
            alerts[id_of(next_id++)] = with_source(alert_of(sub), kept_alarm(sub));
        else
            raw_components.push_back(jcal_component(sub));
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
    if (!raw_properties.empty()) kept["props"] = std::move(raw_properties);
    if (!raw_components.empty()) kept["comps"] = std::move(raw_components);
    set_if("iCalendar", kept);
    return Converted{std::move(event), frame};
}

// One series (a master and its overrides, or a lone instance) as one object.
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
        Object patch = patch_of(master->event, instance->event);
        json::Value& entry = overrides[js_local(local_for(*recurrence_id, *stamp, master->frame))];
        if (entry.is_object())
            for (auto& [key, value] : patch)
                (*entry.as_object())[key] = std::move(value);
        else
            entry = std::move(patch);
    }
    if (!overrides.empty()) master->event["recurrenceOverrides"] = std::move(overrides);
    return json::Value(std::move(master->event));
}

}  // namespace
}  // namespace detail

std::optional<json::Value> from_icalendar(const ical::Component& vcalendar) {
    std::vector<std::string> order;
    std::vector<std::vector<const ical::Component*>> series;
    for (const ical::Component& component : vcalendar.components) {
        if (!text::equals_ignoring_ascii_case(component.name, "VEVENT")) continue;
        const ical::Property* uid = nullptr;
        for (const ical::Property& property : component.properties)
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
    json::Value::Array entries;
    for (const auto& vevents : series) {
        auto event = detail::series_of(vevents);
        if (!event) return std::nullopt;
        entries.push_back(std::move(*event));
    }
    if (entries.size() == 1) return std::move(entries.front());
    return json::Value(
        json::Value::Object{{"@type", json::Value("Group")}, {"entries", json::Value(std::move(entries))}});
}

}  // namespace quorvane::jmap::jscalendar
