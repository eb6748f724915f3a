// Participants, locations, links, virtual locations and alerts of the JSCalendar conversion, each
// read from its iCalendar property (or VALARM) and written as one again.
#include "jscalendar_detail.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/text/ascii.hpp>

#include <utility>

namespace quorvane::jmap::jscalendar::detail {
namespace {

bool is_binary_attachment(const Property& property) {
    const auto encoding = param_text(property, "ENCODING");
    return encoding && text::equals_ignoring_ascii_case(*encoding, "BASE64");
}

}  // namespace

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

Object link_of(const Property& property) {
    Object out{{"@type", json::Value("Link")}, {"rel", json::Value("enclosure")}};
    const auto type = param_text(property, "FMTTYPE");
    if (is_binary_attachment(property))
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

}  // namespace quorvane::jmap::jscalendar::detail
