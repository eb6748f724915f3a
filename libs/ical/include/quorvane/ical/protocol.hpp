#pragma once
// The text of a parsed calendar as it is handed on to another calendar protocol
// (CalendarDocument::protocol_serialise, declared in document.hpp): the source text with every
// TZID parameter that refers to a recognised embedded VTIMEZONE (embedded_zones.hpp) renamed to
// its database zone, and nothing else changed. Other lines keep their bytes, folding and line
// endings; no VTIMEZONE is added or dropped.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/ical/reader.hpp"

namespace quorvane::ical::protocol {

// A TZID value as written (double quotes at either end removed) to the database zone that
// replaces it.
using ZoneRenames = std::map<std::string, std::string, std::less<>>;

// One pending edit of a logical line: the bytes [start, end) of the line's text, a TZID value
// with its quotes, become `zone`.
struct TzidReplacement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string zone;
    friend bool operator==(const TzidReplacement&, const TzidReplacement&) = default;
};

// Walks the read components and their renamed copy side by side (components, then properties,
// then parameters pairwise in order, at any depth) and records every parameter named exactly
// "TZID" whose value the renaming changed. A later pair with the same source value wins.
[[nodiscard]] ZoneRenames zone_renames(const std::vector<Component>& read,
                                       const std::vector<Component>& renamed);

// The TZID values of one unfolded content line that `renames` holds, in line order. Parameters
// are the segments after the property name, split at ";" and ":" outside double quotes, up to the
// first ":" outside quotes; a parameter counts when its name is TZID in any letter case. The
// lookup ignores double quotes at either end of the value, and the edit covers them too, so the
// zone is written bare.
[[nodiscard]] std::vector<TzidReplacement> tzid_replacements(std::string_view line,
                                                             const ZoneRenames& renames);

}  // namespace quorvane::ical::protocol
