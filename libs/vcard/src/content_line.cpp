#include "quorvane/vcard/content_line.hpp"

#include "quorvane/text/ascii.hpp"
#include "quorvane/vcard/text_escape.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

namespace quorvane::vcard {

using contracts::ProviderError;

// Every cut of a line reads quotes alike, a backslash escaping a quote, so that the head, its
// parameters and their values agree on which quotes open and close.
constexpr auto backslash = text::Backslash::escapes;

std::expected<ContentLine, ProviderError> split_property(std::string_view line) {
    const std::size_t colon = text::find_outside_quotes(line, ':', backslash);
    if (colon == std::string_view::npos)
        return std::unexpected(ProviderError::invalid("vCard property has no value separator"));
    return ContentLine{line.substr(0, colon), line.substr(colon + 1)};
}

std::string property_name(std::string_view head) {
    std::string_view name = head.substr(0, head.find(';'));
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    return text::ascii_upper(name);
}

namespace {

// A parameter value without the quotes that only spell it: "jpeg" is jpeg, while "a,b" stays
// quoted, being one value where a,b is two.
std::string_view without_needless_quotes(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        const std::string_view inner = value.substr(1, value.size() - 2);
        if (inner.find_first_of("\",;:") == std::string_view::npos) return inner;
    }
    return value;
}

// NAME=value with the name in upper case and the value without_needless_quotes.
std::string comparable_parameter(std::string_view parameter) {
    const std::size_t equals = parameter.find('=');
    std::string out = text::ascii_upper(parameter.substr(0, equals));
    if (equals == std::string_view::npos) return out;
    return out + "=" + std::string(without_needless_quotes(parameter.substr(equals + 1)));
}

}  // namespace

std::vector<std::string_view> parameters(std::string_view head) {
    const std::size_t name_end = head.find(';');
    if (name_end == std::string_view::npos) return {};
    return text::split_outside_quotes(head.substr(name_end + 1), ';', backslash);
}

std::string base64_data(std::string_view value) {
    std::string out;
    for (const char c : value)
        if (c != ' ' && c != '\t') out.push_back(c);
    return out;
}

std::string with_comparable_parameters(std::string_view line) {
    auto split = split_property(line);
    if (!split) return std::string(line);
    const std::string_view head = split->head;
    const std::size_t name_end = std::min(head.find(';'), head.size());
    std::vector<std::string> params;
    for (const std::string_view parameter : parameters(head))
        params.push_back(comparable_parameter(parameter));
    std::sort(params.begin(), params.end());
    std::string out(head.substr(0, name_end));
    for (const std::string& parameter : params)
        out.append(1, ';').append(parameter);
    return out.append(1, ':').append(split->value);
}

namespace {

// How the value of a property that holds text is built (RFC 6350 sections 6.2.2, 6.3.1, 6.6.6 and
// RFC 2426 section 3.1.2): components cut at ";", each a list cut at "," or one text.
struct TextShape {
    std::string_view name;
    bool components;  // several components, a trailing empty one meaning the same as none
    bool lists;       // each component a list of values
    bool set;         // the list's order and its empty values mean nothing
};
constexpr TextShape text_shapes[] = {
    {"N", true, true, false},         {"ADR", true, true, false},        {"ORG", true, false, false},
    {"NICKNAME", false, true, false}, {"CATEGORIES", false, true, true}, {"FN", false, false, false},
    {"NOTE", false, false, false},    {"TITLE", false, false, false},    {"ROLE", false, false, false},
    {"LABEL", false, false, false},
};

// A text value in one spelling: each value read as the card reader reads text and escaped again
// the one way escape_text writes it.
std::string canonical_text(std::string_view value, const TextShape& shape) {
    std::vector<std::string> components;
    for (const std::string_view component :
         shape.components ? split_unescaped(value, ';') : std::vector<std::string_view>{value}) {
        if (!shape.lists) {
            components.push_back(escape_text(unescape_text(component)));
            continue;
        }
        std::vector<std::string> values;
        for (const std::string_view item : split_unescaped(component, ','))
            values.push_back(escape_text(unescape_text(item)));
        if (shape.set) {
            std::erase(values, std::string());
            std::ranges::sort(values);
        }
        std::string joined;
        for (std::size_t i = 0; i < values.size(); ++i)
            joined.append(i == 0 ? "" : ",").append(values[i]);
        components.push_back(std::move(joined));
    }
    if (shape.components) {
        while (components.size() > 1 && components.back().empty())
            components.pop_back();
    }
    std::string out;
    for (std::size_t i = 0; i < components.size(); ++i)
        out.append(i == 0 ? "" : ";").append(components[i]);
    return out;
}

}  // namespace

std::string comparable_line(std::string_view line) {
    auto split = split_property(line);
    if (!split) return std::string(line);
    const std::string_view head = split->head;
    const std::size_t name_end = std::min(head.find(';'), head.size());
    const std::string name = property_name(head);

    // Parameters by name, each with the list of its values; parameters without "=" as they are.
    std::map<std::string, std::vector<std::string>> lists;
    std::vector<std::string> bare;
    for (const std::string_view parameter : parameters(head)) {
        std::string spelled = comparable_parameter(parameter);
        const std::size_t equals = spelled.find('=');
        if (equals == std::string::npos) {
            // The bare BASE64 of vCard 2.1, which some producers still write into 3.0 cards.
            if (spelled == "BASE64") {
                lists["ENCODING"].push_back("B");
            } else {
                bare.push_back(std::move(spelled));
            }
            continue;
        }
        const std::string parameter_name = spelled.substr(0, equals);
        std::vector<std::string>& values = lists[parameter_name];
        // The values of its list, cut at each "," outside double quotes.
        for (const std::string_view value :
             text::split_outside_quotes(std::string_view(spelled).substr(equals + 1), ',', backslash)) {
            std::string one(without_needless_quotes(value));
            // ENCODING=b (3.0), BASE64 (2.1) and their cases name one encoding.
            if (parameter_name == "ENCODING") {
                one = text::ascii_upper(one);
                if (one == "BASE64") one = "B";
            }
            values.push_back(std::move(one));
        }
    }
    // TYPE is a set of words (RFC 6350 section 5.6): order and repeats are spelling.
    if (auto type = lists.find("TYPE"); type != lists.end()) {
        std::ranges::sort(type->second);
        type->second.erase(std::unique(type->second.begin(), type->second.end()), type->second.end());
    }
    std::vector<std::string> params = std::move(bare);
    for (const auto& [parameter_name, values] : lists) {
        std::string joined = parameter_name + "=";
        for (std::size_t i = 0; i < values.size(); ++i)
            joined.append(i == 0 ? "" : ",").append(values[i]);
        params.push_back(std::move(joined));
    }
    std::ranges::sort(params);

    std::string out = text::ascii_upper(head.substr(0, name_end));
    for (const std::string& parameter : params)
        out.append(1, ';').append(parameter);
    out.append(1, ':');

    const auto encoding = lists.find("ENCODING");
    const auto value_type = lists.find("VALUE");
    const bool text_value =
        value_type == lists.end() || (value_type->second.size() == 1 &&
                                      text::equals_ignoring_ascii_case(value_type->second.front(), "text"));
    const auto shape = std::ranges::find(text_shapes, name, &TextShape::name);
    if (encoding != lists.end() && encoding->second == std::vector<std::string>{"B"}) {
        out.append(base64_data(split->value));
    } else if (shape != std::end(text_shapes) && text_value) {
        out.append(canonical_text(split->value, *shape));
    } else {
        out.append(split->value);
    }
    return out;
}

std::string type_label(std::string_view head) {
    for (std::string_view parameter : parameters(head)) {
        if (!parameter.starts_with("TYPE=")) continue;
        parameter.remove_prefix(5);
        while (parameter.starts_with('"'))
            parameter.remove_prefix(1);
        while (parameter.ends_with('"'))
            parameter.remove_suffix(1);
        return std::string(parameter);
    }
    return {};
}

}  // namespace quorvane::vcard
