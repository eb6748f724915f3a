#pragma once
// Translation between Windows time-zone names ("W. Europe Standard Time"), which Exchange uses,
// and IANA zone identifiers ("Europe/Berlin"), which the zone database and the rest of the system
// use. Both directions are fixed built-in tables matched exactly (letter case and spaces count).
// The Windows-to-IANA direction follows CLDR's windowsZones territory-001 zones, which keep some
// older identifiers ("Asia/Calcutta", "Europe/Kiev"); the way back knows a few more zones, and
// several of them share one Windows name.

#include <optional>
#include <string_view>

namespace quorvane::ical::windows_zones {

// The IANA zone of a Windows zone name; any other text (an IANA name, a Windows name written in
// another letter case) comes back unchanged, so this can be applied to every TZID. The result
// views constant text or the input itself.
[[nodiscard]] std::string_view iana(std::string_view name);

// The Windows zone name of an IANA zone identifier, or nullopt for a zone without one. Only the
// identifiers listed are known: the current name of a zone that is listed under an older name
// (Asia/Kolkata for Asia/Calcutta) has none.
[[nodiscard]] std::optional<std::string_view> windows(std::string_view zone);

}  // namespace quorvane::ical::windows_zones
