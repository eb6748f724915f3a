#pragma once
// Recognition of VTIMEZONE definitions that producers embed under names the zone database does not
// know, and rewriting of event references to them (RFC 5545 section 3.6.5).
//
// Times are never computed from an embedded definition. Three kinds of definition coincide with
// a database zone and are renamed to it: the Central European rules ("Europe/Berlin"), the British
// rules ("Europe/London") and a definition that is UTC throughout ("Etc/UTC"). The European rules
// are the EU's only since 1996, so a recognised European definition must start in 1996 or
// earlier, and every event time that uses one must lie in 1996 or later. All other definitions
// are left alone; the event reader then refuses the zones it does not know.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/reader.hpp"

namespace quorvane::ical::embedded_zones {

enum class EmbeddedZoneKind {
    Utc,           // references become "Etc/UTC"
    European,      // references become the recognised zone, for times from `since_year` on
    Unrecognised,  // references stay as written
};

struct EmbeddedZone {
    EmbeddedZoneKind kind = EmbeddedZoneKind::Unrecognised;
    std::int32_t since_year = 1996;
    std::string zone;  // database zone name; empty for Unrecognised
    friend bool operator==(const EmbeddedZone&, const EmbeddedZone&) = default;
};

// Keyed by the TZID property value of a VTIMEZONE exactly as written.
using EmbeddedZoneTable = std::map<std::string, EmbeddedZone>;

// Classifies the top-level VTIMEZONE components. Definitions without a TZID, with an empty one,
// or under a name the database accepts (Windows names translated first) get no entry. Fails with
// Invalid "Duplicate embedded calendar timezone" when two entries would share a TZID.
[[nodiscard]] std::expected<EmbeddedZoneTable, contracts::ProviderError> build_zone_table(
    const std::vector<Component>& components);

// Rewrites every parameter named exactly "TZID" inside the top-level VEVENT components (their
// sub-components included) whose value, double quotes stripped, names a Utc or European entry.
// Fails with Unsupported "Embedded European timezone before 1996" when a property that refers to a
// European entry holds a value item that does not start with a year of 1996 or later; parameters
// already rewritten then stay rewritten.
[[nodiscard]] std::expected<void, contracts::ProviderError> rename_event_zones(
    std::vector<Component>& components, const EmbeddedZoneTable& table);

// build_zone_table, then rename_event_zones.
[[nodiscard]] std::expected<void, contracts::ProviderError> rename_embedded_zones(
    std::vector<Component>& components);

}  // namespace quorvane::ical::embedded_zones
