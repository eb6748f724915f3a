#pragma once
// The parse behind quorvane::ical::parse with a choice of which names it reads in any letter case;
// the transfer comparison reads every name so, because a server may rewrite a source's spelling.

#include <expected>
#include <string_view>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/document.hpp"
#include "quorvane/ical/time_zone.hpp"
#include "text_helpers.hpp"

namespace quorvane::ical::detail {

// Whether the DATEs of an all-day event keep the TZID that RFC 5545 section 3.2.19 forbids on them.
// A producer that gives one means the day in that zone; a writer that leaves it out, as it must,
// keeps the same all-day event, so the comparison reads such dates without it.
enum class DateZones { kept, ignored };

// As parse, with the names `which` selects written in ASCII upper case before any event is built.
[[nodiscard]] std::expected<CalendarDocument, contracts::ProviderError> parse_with_names(
    std::string_view text, const TimeZone& default_zone, NameCase which,
    DateZones date_zones = DateZones::kept);

}  // namespace quorvane::ical::detail
