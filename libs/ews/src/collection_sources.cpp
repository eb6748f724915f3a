// How the calendar, contact and task writes recognise an item they made before: by the text stored
// in the program's "Canonical" property.

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/provider.hpp>

#include <string>

namespace quorvane::ews::provider {

bool holds_text(const xml::Node& item, std::string_view text) {
    const auto stored = extended_property_value(item.children, "Canonical");
    if (!stored) return false;
    const auto without_cr = [](std::string_view s) {
        std::string out;
        for (char c : s)
            if (c != '\r') out += c;
        return out;
    };
    return without_cr(*stored) == without_cr(text);
}

}  // namespace quorvane::ews::provider
