#pragma once
// Small text and tree helpers that several readers of iCalendar text share, so that whitespace,
// quoting and nesting mean the same thing to each of them.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "quorvane/contracts/provider_error.hpp"

#include "quorvane/ical/reader.hpp"

namespace quorvane::ical::detail {

[[nodiscard]] std::unexpected<contracts::ProviderError> invalid(std::string_view text);

// Names are case-insensitive ASCII (RFC 5545 section 2); values are not, so this serves names only.
// The other comparisons are platform/text's (quorvane/text/ascii.hpp).
[[nodiscard]] bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);

// Which names of a tree upper_case_names rewrites.
enum class NameCase {
    components,  // component names only
    all,         // component, property and parameter names
};
// Writes the chosen names of `root` and everything below it in ASCII upper case, so that lookups
// by exact name find them however a producer spelt them. Values are left as written.
void upper_case_names(Component& root, NameCase which);

// RFC 5545 section 3.8.5.2 lets RDATE list periods (VALUE=PERIOD), which the event model cannot
// hold: such a property is refused as unsupported rather than read as a malformed date.
inline constexpr std::string_view period_dates_label = "Recurrence dates given as periods";
[[nodiscard]] bool is_period_valued(const Property& property);

// An INTEGER (RFC 5545 section 3.3.8) as the number it stands for, in plain decimal: "09", "+9"
// and "9" are one number, which a writer that reads it writes back in its shortest form. A value
// that is no integer stays as written.
[[nodiscard]] std::string integer_value(std::string_view value);

// ASCII whitespace, line breaks included; content lines themselves only fold on space and tab.
[[nodiscard]] bool is_white(char c);
[[nodiscard]] std::string_view trimmed(std::string_view text);
// Parameter values may arrive quoted, sometimes more than once by careless producers.
[[nodiscard]] std::string_view without_quotes(std::string_view text);

[[nodiscard]] const Property* first_property(const Component& component, std::string_view name);
// The first value of `name`, or empty when the property is absent.
[[nodiscard]] std::string_view first_value(const Component& component, std::string_view name);
[[nodiscard]] bool has_property(const Component& component, std::string_view name);
[[nodiscard]] std::size_t count_properties(const Component& component, std::string_view name);

// What a pre-scan of BEGIN and END lines allows, and the errors it gives, which differ per caller.
struct NestingRules {
    std::size_t max_depth;
    std::size_t max_components;  // BEGIN lines in all
    bool skip_indent;            // whether a BEGIN or END after leading blanks still counts
    std::string_view too_many;
    std::string_view unbalanced;
    std::string_view incomplete;
};

// One pass over unfolded lines before any tree is built, so that hostile nesting or a flood of
// components is refused at the cost of reading the text once.
[[nodiscard]] std::expected<void, contracts::ProviderError> check_nesting(std::string_view unfolded,
                                                                          const NestingRules& rules);

}  // namespace quorvane::ical::detail
