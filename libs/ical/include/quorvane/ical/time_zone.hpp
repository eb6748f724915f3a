#pragma once
// Access to the system's IANA time-zone database: looking a zone up by name, the offset of a
// zone at an instant, and turning a wall-clock time of a zone back into instants. The database is
// read once, on first use; each zone found is remembered, so later lookups of the same name are a
// map search.
//
// Wall-clock times are counted as "local seconds": seconds since 1970-01-01T00:00:00 on the
// zone's own clock, with no offset applied, so that whole days can be added to them without
// crossing daylight-saving changes.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "quorvane/text/instant.hpp"

namespace date {
class time_zone;
}

namespace quorvane::ical {

// The instants at which a wall-clock time occurs in a zone, as Unix seconds.
struct LocalResolution {
    enum class Kind {
        Gap,       // skipped when clocks go forward: no instant
        Unique,    // one instant: earlier == later
        Repeated,  // twice when clocks go back: earlier < later
    };
    Kind kind = Kind::Gap;
    std::int64_t earlier = 0;
    std::int64_t later = 0;
    friend bool operator==(const LocalResolution&, const LocalResolution&) = default;
};

// A handle to one zone of the database; cheap to copy, valid for the life of the program.
class TimeZone {
  public:
    // The zone with exactly this identifier (current names and the database's older alias names
    // alike), or nullopt when the database does not have it or cannot be read.
    [[nodiscard]] static std::optional<TimeZone> find(std::string_view name);

    // UTC without consulting the database, so it is available even when the database is not.
    [[nodiscard]] static TimeZone utc();

    // The identifier the zone was found by; "UTC" for utc().
    [[nodiscard]] std::string_view name() const;

    // Offset from UTC in effect at the instant (positive east of Greenwich).
    [[nodiscard]] std::chrono::seconds offset_at(text::Instant instant) const;

    // The wall-clock time of the instant in this zone, in local seconds.
    [[nodiscard]] std::int64_t local_seconds(text::Instant instant) const;

    // The instants at which a wall-clock time (in local seconds) occurs.
    [[nodiscard]] LocalResolution resolve(std::int64_t local_seconds) const;

    friend bool operator==(const TimeZone&, const TimeZone&) = default;

  private:
    explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}
    const date::time_zone* zone_ = nullptr;  // null for utc(); zones live as long as the database
};

// GoogleTest prints a zone by its name.
void PrintTo(const TimeZone& zone, std::ostream* out);

}  // namespace quorvane::ical
