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

// As parse, with the names `which` selects written in ASCII upper case before any event is built.
[[nodiscard]] std::expected<CalendarDocument, contracts::ProviderError> parse_with_names(
    std::string_view text, const TimeZone& default_zone, NameCase which);

}  // namespace quorvane::ical::detail
