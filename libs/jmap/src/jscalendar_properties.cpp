// Parameters, JSON shorthands and the raw forms of what the JSCalendar conversion keeps verbatim.
#include "jscalendar_detail.hpp"

#include <quorvane/ical/date_time.hpp>
#include <quorvane/text/ascii.hpp>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::jmap::jscalendar::detail {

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

std::optional<std::int64_t> signed_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

std::optional<std::string> integer_text(const json::Value& value) {
    if (const auto n = value.as_i64()) return std::to_string(*n);
    return std::nullopt;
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

namespace {

json::Value jcal_parameter_value(const std::vector<std::string>& values) {
    if (values.size() == 1) return json::Value(values.front());
    Array list;
    for (const std::string& value : values)
        list.emplace_back(value);
    return json::Value(std::move(list));
}

std::optional<std::string> written_parameter(const json::Value& value) {
    if (const std::string* text = value.as_string()) return ical::write_parameter_value(*text);
    const Array* list = value.as_array();
    if (list == nullptr || list->empty()) return std::nullopt;
    std::string out;
    // Separated by position, not by what is written so far: an empty value is a value too.
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string* text = (*list)[i].as_string();
        if (text == nullptr) return std::nullopt;
        if (i > 0) out += ',';
        out += ical::write_parameter_value(*text);
    }
    return out;
}

std::optional<std::string> jcal_value_text(const json::Value& value) {
    if (const std::string* text = value.as_string()) return *text;
    if (const auto flag = value.as_bool()) return *flag ? "TRUE" : "FALSE";
    return integer_text(value);
}

}  // namespace

json::Value jcal_property(const Property& property) {
    Object parameters;
    std::string type = ical::is_text_valued(property) ? "text" : "unknown";
    for (const Parameter& parameter : property.parameters) {
        const std::string name = text::ascii_lower(parameter.name);
        if (!parameter.value) {
            parameters.try_emplace(name, json::Value());
            continue;
        }
        std::vector<std::string> values = ical::read_parameter_values(*parameter.value);
        if (name == "value" && values.size() == 1 && !values.front().empty()) {
            type = text::ascii_lower(values.front());
            continue;
        }
        // A name given twice holds the values of both, as one list.
        if (const auto it = parameters.find(name); it != parameters.end()) {
            if (const std::string* earlier = it->second.as_string())
                values.insert(values.begin(), *earlier);
            else if (const Array* list = it->second.as_array())
                for (auto at = list->rbegin(); at != list->rend(); ++at)
                    if (const std::string* entry = at->as_string()) values.insert(values.begin(), *entry);
        }
        parameters[name] = jcal_parameter_value(values);
    }
    return json::Value(Array{json::Value(text::ascii_lower(property.name)),
                             json::Value(std::move(parameters)), json::Value(std::move(type)),
                             json::Value(property.value)});
}

std::optional<Property> property_of_jcal(const json::Value& value) {
    const Array* parts = value.as_array();
    if (parts == nullptr || parts->size() < 4 || !(*parts)[0].is_string() || !(*parts)[1].is_object() ||
        !(*parts)[2].is_string() || (*parts)[0].as_string()->empty())
        return std::nullopt;
    Property property{text::ascii_upper(*(*parts)[0].as_string()), {}, {}};
    for (const auto& [name, parameter] : *(*parts)[1].as_object()) {
        if (parameter.is_null()) {
            property.parameters.push_back(Parameter{text::ascii_upper(name), std::nullopt});
            continue;
        }
        auto written = written_parameter(parameter);
        if (!written) return std::nullopt;
        property.parameters.push_back(Parameter{text::ascii_upper(name), std::move(*written)});
    }
    const std::string& type = *(*parts)[2].as_string();
    if (type != "text" && type != "unknown" && !type.empty())
        property.parameters.push_back(
            Parameter{"VALUE", ical::write_parameter_value(text::ascii_upper(type))});
    // Several values are one list separated by commas, which a TEXT value cannot hold: its commas
    // are written escaped, as part of one value.
    if (parts->size() > 4 && ical::is_text_valued(property)) return std::nullopt;
    for (std::size_t i = 3; i < parts->size(); ++i) {
        const auto text = jcal_value_text((*parts)[i]);
        if (!text) return std::nullopt;
        if (i > 3) property.value += ',';
        property.value += *text;
    }
    return property;
}

namespace {

// A component as [name, properties, components] with each property in `form`, and back; the name
// rewritten by `name_of`, an empty name refused.
template <class PropertyForm, class NameOf>
json::Value component_array(const Component& component, PropertyForm form, NameOf name_of) {
    Array properties;
    for (const Property& property : component.properties)
        properties.push_back(form(property));
    Array components;
    for (const Component& sub : component.components)
        components.push_back(component_array(sub, form, name_of));
    return json::Value(Array{json::Value(name_of(component.name)), json::Value(std::move(properties)),
                             json::Value(std::move(components))});
}

template <class PropertyOf, class NameOf>
std::optional<Component> component_of_array(const json::Value& value, std::size_t depth,
                                            PropertyOf property_of, NameOf name_of) {
    const Array* parts = value.as_array();
    if (depth > ical::max_component_depth || parts == nullptr || parts->size() != 3 ||
        !(*parts)[0].is_string() || !(*parts)[1].is_array() || !(*parts)[2].is_array() ||
        (*parts)[0].as_string()->empty())
        return std::nullopt;
    Component component{name_of(*(*parts)[0].as_string()), {}, {}};
    for (const json::Value& entry : *(*parts)[1].as_array()) {
        auto property = property_of(entry);
        if (!property) return std::nullopt;
        component.properties.push_back(std::move(*property));
    }
    for (const json::Value& entry : *(*parts)[2].as_array()) {
        auto sub = component_of_array(entry, depth + 1, property_of, name_of);
        if (!sub) return std::nullopt;
        component.components.push_back(std::move(*sub));
    }
    return component;
}

std::string as_written(std::string_view name) {
    return std::string(name);
}

std::string upper_name(std::string_view name) {
    return text::ascii_upper(name);
}

std::string lower_name(std::string_view name) {
    return text::ascii_lower(name);
}

}  // namespace

std::optional<Component> component_of_raw(const json::Value& value, std::size_t depth) {
    return component_of_array(value, depth, property_of_raw, as_written);
}

json::Value jcal_component(const Component& component) {
    return component_array(component, jcal_property, lower_name);
}

std::optional<Component> component_of_jcal(const json::Value& value, std::size_t depth) {
    return component_of_array(value, depth, property_of_jcal, upper_name);
}

json::Value kept_property(const Property& property) {
    return json::Value(Object{{"props", json::Value(Array{jcal_property(property)})}});
}

std::optional<Property> property_of_kept(const Object& kept) {
    if (const auto it = kept.find("props"); it != kept.end()) {
        const Array* list = it->second.as_array();
        if (list == nullptr || list->size() != 1) return std::nullopt;
        return property_of_jcal(list->front());
    }
    if (const auto it = kept.find("property"); it != kept.end()) return property_of_raw(it->second);
    return std::nullopt;
}

json::Value kept_alarm(const Component& alarm) {
    Array properties;
    for (const Property& property : alarm.properties)
        properties.push_back(jcal_property(property));
    Object kept{{"props", json::Value(std::move(properties))}};
    if (!alarm.components.empty()) {
        Array components;
        for (const Component& sub : alarm.components)
            components.push_back(jcal_component(sub));
        kept["comps"] = std::move(components);
    }
    return json::Value(std::move(kept));
}

std::optional<Component> alarm_of_kept(const Object& kept) {
    const auto props = kept.find("props");
    if (props == kept.end()) {
        if (const auto it = kept.find("component"); it != kept.end()) return component_of_raw(it->second);
        return std::nullopt;
    }
    const Array* properties = props->second.as_array();
    if (properties == nullptr) return std::nullopt;
    Component alarm{"VALARM", {}, {}};
    for (const json::Value& entry : *properties) {
        auto property = property_of_jcal(entry);
        if (!property) return std::nullopt;
        alarm.properties.push_back(std::move(*property));
    }
    if (const auto comps = kept.find("comps"); comps != kept.end()) {
        const Array* components = comps->second.as_array();
        if (components == nullptr) return std::nullopt;
        for (const json::Value& entry : *components) {
            auto sub = component_of_jcal(entry, 1);
            if (!sub) return std::nullopt;
            alarm.components.push_back(std::move(*sub));
        }
    }
    return alarm;
}

bool repeats_a_parameter(const Component& component) {
    for (const Property& property : component.properties)
        for (std::size_t i = 0; i < property.parameters.size(); ++i)
            for (std::size_t j = i + 1; j < property.parameters.size(); ++j)
                if (text::equals_ignoring_ascii_case(property.parameters[i].name,
                                                     property.parameters[j].name))
                    return true;
    return std::any_of(component.components.begin(), component.components.end(),
                       [](const Component& sub) { return repeats_a_parameter(sub); });
}

namespace {

// A parameter's values as written (RFC 5545 section 3.1): separated by commas, each quoted or free
// of double quotes, ";", ":" and ",".
bool is_parameter_value(std::string_view written) {
    while (true) {
        if (written.starts_with('"')) {
            const std::size_t close = written.find('"', 1);
            if (close == std::string_view::npos) return false;
            written.remove_prefix(close + 1);
        } else {
            written.remove_prefix(std::min(written.find_first_of("\",;:"), written.size()));
        }
        if (written.empty()) return true;
        if (written.front() != ',') return false;
        written.remove_prefix(1);
    }
}

bool writes_as_built(const Property& property) {
    if (!ical::is_name(property.name) || text::equals_ignoring_ascii_case(property.name, "BEGIN") ||
        text::equals_ignoring_ascii_case(property.name, "END"))
        return false;
    return std::all_of(property.parameters.begin(), property.parameters.end(), [](const Parameter& p) {
        return ical::is_name(p.name) && (!p.value || is_parameter_value(*p.value));
    });
}

}  // namespace

bool writes_as_built(const Component& component) {
    if (repeats_a_parameter(component)) return false;
    std::vector<const Component*> pending{&component};
    while (!pending.empty()) {
        const Component* at = pending.back();
        pending.pop_back();
        if (!std::all_of(at->properties.begin(), at->properties.end(),
                         [](const Property& property) { return writes_as_built(property); }))
            return false;
        for (const Component& sub : at->components)
            pending.push_back(&sub);
    }
    return true;
}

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

}  // namespace quorvane::jmap::jscalendar::detail
