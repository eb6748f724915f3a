// JSCalendar to iCalendar: each object becomes a VEVENT, a series' overrides its instances, RDATEs
// and EXDATEs; and the reader of JSCalendar text.
#include "jscalendar_detail.hpp"

#include "quorvane/jmap/jscalendar.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/ical/duration.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/instant.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::jmap::jscalendar {
namespace detail {
namespace {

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
            if (auto original = property_of_kept(*kept); original && to_js(*original) == plain) {
                out.push_back(std::move(*original));
                continue;
            }
        }
        for (Property& property : from_js(plain))
            out.push_back(std::move(property));
    }
    return true;
}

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
    // A DATE has no zone (RFC 5545 section 3.2.19) and a date-time is no DATE: kept parameters that
    // say otherwise would make a value no reader takes as written (RECURRENCE-ID with TZID and
    // VALUE=DATE).
    std::erase_if(property.parameters, [&](const Parameter& p) {
        if (frame.date) return text::equals_ignoring_ascii_case(p.name, "TZID");
        return text::equals_ignoring_ascii_case(p.name, "VALUE") && p.value &&
               text::equals_ignoring_ascii_case(*p.value, "DATE");
    });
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
                    const Translation (&table)[N], Component& out) {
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
                const auto zone = database_zone(frame);
                const auto from_instant = text::Instant::from_unix(instant_of(*start, frame));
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
        if (const auto it = kept->find("props"); it != kept->end() && it->second.is_array())
            for (const json::Value& entry : *it->second.as_array())
                if (auto property = property_of_jcal(entry)) out.properties.push_back(std::move(*property));
        // The form written before: [name, [[parameter, value], ...], value] as the source wrote them.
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
            const auto original = source ? alarm_of_kept(*source) : std::nullopt;
            if (original && alert_of(*original) == plain) {
                out.components.push_back(*original);
            } else if (auto alarm = alarm_component(plain)) {
                out.components.push_back(std::move(*alarm));
            }
        }
    }
    if (kept != nullptr) {
        if (const auto it = kept->find("comps"); it != kept->end() && it->second.is_array())
            for (const json::Value& entry : *it->second.as_array())
                if (auto component = component_of_jcal(entry))
                    out.components.push_back(std::move(*component));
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
        // An instance has no overrides of its own: written, they would be instances without a series.
        if (!overrides->empty() && event.contains("recurrenceId")) return false;
        Object base = event;
        for (const std::string_view member : recurrence_members)
            base.erase(std::string(member));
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
            // A patch applies to the occurrence the series generates, which starts at its
            // recurrence id (RFC 8984 section 4.3.5), not to the series' first start.
            if (!changes.contains("start")) changes["start"] = json::Value(key);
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
}  // namespace detail

std::optional<ical::Component> to_icalendar(const json::Value& object) {
    using detail::is_type;
    using detail::write_series;
    ical::Component calendar{"VCALENDAR", {ical::Property{"VERSION", {}, "2.0"}}, {}};
    const json::Value::Object* root = object.as_object();
    if (root == nullptr) return std::nullopt;
    if (is_type(object, "Event")) {
        if (!write_series(*root, calendar.components)) return std::nullopt;
        if (!detail::writes_as_built(calendar)) return std::nullopt;
        return calendar;
    }
    if (!is_type(object, "Group")) return std::nullopt;
    if (const std::string* prod_id = detail::member_string(*root, "prodId"))
        calendar.properties.push_back(ical::Property{"PRODID", {}, *prod_id});
    const auto entries = root->find("entries");
    if (entries == root->end() || !entries->second.is_array()) return std::nullopt;
    for (const json::Value& entry : *entries->second.as_array()) {
        if (!is_type(entry, "Event")) return std::nullopt;
        if (!write_series(*entry.as_object(), calendar.components)) return std::nullopt;
    }
    if (calendar.components.empty()) return std::nullopt;
    if (!detail::writes_as_built(calendar)) return std::nullopt;
    return calendar;
}

std::optional<json::Value> read(std::string_view text) {
    using detail::is_type;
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
