#pragma once
// Access to the system's IANA time-zone database: looking a zone up by name, the offset of a
// zone at an instant, and turning a wall-clock time of a zone back into instants. The database is
// read once, on first use; each zone found is remembered, so later lookups of the same name are a
// map search.
//
// The tz database's zone files list transitions only up to some year (2037 in Debian bookworm)
// and give the rule for later years as a POSIX TZ string at their end; the date library ignores
// that string, so each zone reads it itself on first lookup and applies it after the last listed
// transition.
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

// The rule of a POSIX TZ string as RFC 8536 section 3.3 extends it, e.g. "CET-1CEST,M3.5.0,M10.5.0/3":
// a standard offset and, optionally, a daylight-saving offset with the days and times at which it
// starts and ends. Offsets here are east of Greenwich (the string writes them west-positive).
struct PosixZoneRule {
    // A day of the year: Mm.w.d (weekday d, 0 = Sunday, of week w, 5 = last, of month m),
    // Jn (1..365, 29 February never counted) or n (0..365, counted).
    struct Day {
        enum class Kind { MonthWeekDay, Julian, ZeroBased };
        Kind kind = Kind::MonthWeekDay;
        int month = 0;
        int week = 0;
        int weekday = 0;
        int day = 0;  // n of Jn or n
        friend bool operator==(const Day&, const Day&) = default;
    };
    struct Change {
        Day day;
        std::int32_t time = 7'200;  // seconds after local midnight; -167h..167h
        friend bool operator==(const Change&, const Change&) = default;
    };
    std::int32_t standard_offset = 0;
    std::optional<std::int32_t> daylight_offset;  // absent: no daylight-saving time
    Change daylight_start;
    Change daylight_end;
    friend bool operator==(const PosixZoneRule&, const PosixZoneRule&) = default;

    // The offset in effect at an instant given as Unix seconds.
    [[nodiscard]] std::int32_t offset_at(std::int64_t unix_seconds) const;
};

// Reads a TZ string; nullopt when it is malformed or names daylight time without a rule for it.
[[nodiscard]] std::optional<PosixZoneRule> parse_posix_zone_rule(std::string_view text);

struct ZoneData;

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

    // The one instant (Unix seconds) a wall-clock time stands for, as RFC 5545 section 3.3.5 reads
    // it: a repeated time is its first occurrence, and a skipped time is read with the offset in
    // effect before the gap, which moves it forward by the gap (02:30 on a night that jumps from
    // 02:00 to 03:00 is 03:30).
    [[nodiscard]] std::int64_t from_local(std::int64_t local_seconds) const;

    friend bool operator==(const TimeZone&, const TimeZone&) = default;

  private:
    explicit TimeZone(const ZoneData* zone) : zone_(zone) {}
    // offset_at for any Unix seconds, also outside the range of an instant.
    [[nodiscard]] std::chrono::seconds offset_at_seconds(std::int64_t unix_seconds) const;
    const ZoneData* zone_ = nullptr;  // null for utc(); zones live as long as the program
};

// GoogleTest prints a zone by its name.
void PrintTo(const TimeZone& zone, std::ostream* out);

}  // namespace quorvane::ical
