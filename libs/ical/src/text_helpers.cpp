#include "text_helpers.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "quorvane/text/ascii.hpp"

namespace quorvane::ical::detail {

std::unexpected<contracts::ProviderError> invalid(std::string_view text) {
    return std::unexpected(contracts::ProviderError::invalid(std::string(text)));
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text::equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

void upper_case_names(Component& root, NameCase which) {
    const auto upper = [](std::string& name) {
        for (char& c : name)
            c = text::ascii_upper(c);
    };
    // Explicit stack: callers may pass trees deeper than the reader would build.
    std::vector<Component*> pending{&root};
    while (!pending.empty()) {
        Component* component = pending.back();
        pending.pop_back();
        upper(component->name);
        if (which == NameCase::all) {
            for (Property& property : component->properties) {
                upper(property.name);
                for (Parameter& parameter : property.parameters)
                    upper(parameter.name);
            }
        }
        for (Component& sub : component->components)
            pending.push_back(&sub);
    }
}

bool is_period_valued(const Property& property) {
    return std::any_of(property.parameters.begin(), property.parameters.end(), [](const Parameter& p) {
        return text::equals_ignoring_ascii_case(p.name, "VALUE") && p.value &&
               text::equals_ignoring_ascii_case(without_quotes(*p.value), "PERIOD");
    });
}

std::string integer_value(std::string_view value) {
    std::string_view digits = value;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), text::is_ascii_digit))
        return std::string(value);
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    return (negative && digits != "0" ? "-" : "") + std::string(digits);
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_white(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_white(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view without_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

const Property* first_property(const Component& component, std::string_view name) {
    const auto it = std::find_if(component.properties.begin(), component.properties.end(),
                                 [name](const Property& p) { return p.name == name; });
    return it == component.properties.end() ? nullptr : &*it;
}

std::string_view first_value(const Component& component, std::string_view name) {
    const Property* property = first_property(component, name);
    return property == nullptr ? std::string_view{} : std::string_view{property->value};
}

bool has_property(const Component& component, std::string_view name) {
    return first_property(component, name) != nullptr;
}

std::size_t count_properties(const Component& component, std::string_view name) {
    return static_cast<std::size_t>(std::count_if(component.properties.begin(), component.properties.end(),
                                                  [name](const Property& p) { return p.name == name; }));
}

std::expected<void, contracts::ProviderError> check_nesting(std::string_view unfolded,
                                                            const NestingRules& rules) {
    std::size_t depth = 0;
    std::size_t begins = 0;
    std::size_t pos = 0;
    while (pos < unfolded.size()) {
        const std::size_t newline = unfolded.find('\n', pos);
        const std::size_t end = newline == std::string_view::npos ? unfolded.size() : newline;
        std::string_view line = unfolded.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (rules.skip_indent && !line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // The reader takes BEGIN and END in any letter case, so the scan that bounds its work must too.
        if (text::starts_with_ignoring_ascii_case(line, "BEGIN:")) {
            ++depth;
            ++begins;
            if (depth > rules.max_depth || begins > rules.max_components) return invalid(rules.too_many);
        } else if (text::starts_with_ignoring_ascii_case(line, "END:")) {
            if (depth == 0) return invalid(rules.unbalanced);
            --depth;
        }
    }
    if (depth != 0) return invalid(rules.incomplete);
    return {};
}

}  // namespace quorvane::ical::detail
