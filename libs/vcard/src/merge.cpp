#include "quorvane/vcard/card.hpp"

#include "quorvane/text/ascii.hpp"
#include "quorvane/vcard/content_line.hpp"
#include "quorvane/vcard/text_escape.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace quorvane::vcard {

using contracts::ProviderError;

namespace {

// The properties an edited contact can change; every other line is carried over untouched.
struct Changed {
    std::array<std::pair<std::string_view, bool>, 8> properties;

    [[nodiscard]] bool contains(std::string_view name) const {
        for (const auto& [property, changed] : properties) {
            if (property == name) return changed;
        }
        return false;
    }
    [[nodiscard]] bool any() const {
        for (const auto& property : properties) {
            if (property.second) return true;
        }
        return false;
    }
};

Changed changed_properties(const VCard& stored, const VCard& edited) {
    return Changed{{{
        {"FN", stored.display_name != edited.display_name},
        {"N", stored.given != edited.given || stored.family != edited.family},
        {"ORG", stored.org != edited.org},
        {"TITLE", stored.title != edited.title},
        {"NOTE", stored.note != edited.note},
        {"EMAIL", stored.emails != edited.emails},
        {"TEL", stored.phones != edited.phones},
        {"ADR", stored.addresses != edited.addresses},
    }}};
}

constexpr std::string_view unsupported_parameters =
    "This property has unsupported parameters; preserve it unchanged";
constexpr std::string_view needs_detailed_editor = "This structured property requires a more detailed editor";

// A stored line is replaced only when the edited fields can say everything it says; otherwise
// replacing it would silently drop a group, a preference, prefixes or units.
std::expected<void, ProviderError> check_replaceable(const ContentLine& line, std::string_view name) {
    if (line.head.find('.') != std::string_view::npos) {
        return std::unexpected(ProviderError::invalid(std::string(unsupported_parameters)));
    }
    for (std::string_view parameter : parameters(line.head)) {
        const std::string upper = text::ascii_upper(parameter);
        if (!(upper.starts_with("TYPE=") || upper == "VALUE=TEXT")) {
            return std::unexpected(ProviderError::invalid(std::string(unsupported_parameters)));
        }
    }
    if (name == "N") {
        const auto components = split_structured(line.value);
        for (std::size_t i = 2; i < components.size(); ++i) {
            if (!components[i].empty()) {
                return std::unexpected(ProviderError::invalid(std::string(needs_detailed_editor)));
            }
        }
    }
    if (name == "ORG" && split_structured(line.value).size() > 1) {
        return std::unexpected(ProviderError::invalid(std::string(needs_detailed_editor)));
    }
    return {};
}

}  // namespace

std::expected<std::string, ProviderError> VCard::merge_edit(const VCard& edited) const {
    if (uid != edited.uid) return std::unexpected(ProviderError::invalid("Contact UID cannot change"));
    const Changed changed = changed_properties(*this, edited);

    VCard merged = *this;
    merged.lines.clear();
    for (const std::string& line : lines) {
        auto split = split_property(line);
        if (!split) return std::unexpected(split.error());
        const std::string name = property_name(split->head);
        if (!changed.contains(name)) {
            merged.lines.push_back(line);
            continue;
        }
        if (auto checked = check_replaceable(*split, name); !checked) return std::unexpected(checked.error());
    }
    if (changed.any()) {
        for (const std::string& line : edited.lines) {
            auto split = split_property(line);
            if (!split) return std::unexpected(split.error());
            if (changed.contains(property_name(split->head))) merged.lines.push_back(line);
        }
    }
    return merged.serialise();
}

}  // namespace quorvane::vcard
