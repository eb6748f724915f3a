#include "quorvane/ical/time_zone.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <date/tz.h>

namespace quorvane::ical {

// What a zone handle points at: the database's zone plus the rule its file gives for the years
// after its last listed transition.
struct ZoneData {
    const date::time_zone* zone = nullptr;
    std::optional<PosixZoneRule> rule;
    std::int64_t last_transition = 0;  // Unix seconds; the rule applies after it
};

namespace {

// Debian links this name to /etc/localtime: it is the machine's own zone, not an identifier a
// calendar may name.
constexpr std::string_view machine_zone_link = "localtime";

// Where Debian's tzdata puts the compiled zone files the date library reads.
constexpr std::string_view zoneinfo_dir = "/usr/share/zoneinfo/";

// RFC 8536 section 3.3.1 allows transition times of -167 to 167 hours; offsets stay within a day.
constexpr std::int32_t max_rule_hours = 167;
constexpr std::int32_t max_offset_hours = 24;

// ---- POSIX TZ strings -------------------------------------------------------------------------
// Each read_* consumes from the front of `rest` on success; on failure the whole string is refused,
// so the cursor's position then no longer matters.

bool read_number(std::string_view& rest, int& out, int max_digits) {
    std::size_t n = 0;
    while (n < rest.size() && n < static_cast<std::size_t>(max_digits) && rest[n] >= '0' && rest[n] <= '9')
        ++n;
    if (n == 0) return false;
    std::from_chars(rest.data(), rest.data() + n, out);
    rest.remove_prefix(n);
    return true;
}

// std and dst: three or more letters, or anything but '>' between angle brackets ("<+0330>").
bool read_name(std::string_view& rest) {
    std::size_t n = 0;
    if (!rest.empty() && rest.front() == '<') {
        const auto close = rest.find('>');
        if (close == std::string_view::npos || close < 4) return false;
        rest.remove_prefix(close + 1);
        return true;
    }
    while (n < rest.size() && ((rest[n] >= 'A' && rest[n] <= 'Z') || (rest[n] >= 'a' && rest[n] <= 'z')))
        ++n;
    if (n < 3) return false;
    rest.remove_prefix(n);
    return true;
}

// [+|-]hh[:mm[:ss]] as seconds, hours bounded by `max_hours`.
bool read_time(std::string_view& rest, std::int32_t& out, int max_hours) {
    int sign = 1;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        sign = rest.front() == '-' ? -1 : 1;
        rest.remove_prefix(1);
    }
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!read_number(rest, hours, 3) || hours > max_hours) return false;
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        if (!read_number(rest, minutes, 2) || minutes > 59) return false;
        if (!rest.empty() && rest.front() == ':') {
            rest.remove_prefix(1);
            if (!read_number(rest, seconds, 2) || seconds > 59) return false;
        }
    }
    out = sign * (hours * 3'600 + minutes * 60 + seconds);
    return true;
}

bool read_change(std::string_view& rest, PosixZoneRule::Change& out) {
    using Kind = PosixZoneRule::Day::Kind;
    PosixZoneRule::Day day;
    if (!rest.empty() && rest.front() == 'M') {
        rest.remove_prefix(1);
        day.kind = Kind::MonthWeekDay;
        if (!read_number(rest, day.month, 2) || day.month < 1 || day.month > 12) return false;
        if (rest.empty() || rest.front() != '.') return false;
        rest.remove_prefix(1);
        if (!read_number(rest, day.week, 1) || day.week < 1 || day.week > 5) return false;
        if (rest.empty() || rest.front() != '.') return false;
        rest.remove_prefix(1);
        if (!read_number(rest, day.weekday, 1) || day.weekday > 6) return false;
    } else if (!rest.empty() && rest.front() == 'J') {
        rest.remove_prefix(1);
        day.kind = Kind::Julian;
        if (!read_number(rest, day.day, 3) || day.day < 1 || day.day > 365) return false;
    } else {
        day.kind = Kind::ZeroBased;
        if (!read_number(rest, day.day, 3) || day.day > 365) return false;
    }
    out.day = day;
    out.time = 7'200;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
        if (!read_time(rest, out.time, max_rule_hours)) return false;
    }
    return true;
}

std::chrono::sys_days day_in_year(const PosixZoneRule::Day& day, int year) {
    using namespace std::chrono;
    using Kind = PosixZoneRule::Day::Kind;
    const std::chrono::year y{year};
    switch (day.kind) {
        case Kind::Julian: {
            // Jn never counts 29 February, so from March on a leap year is one day further.
            const int extra = (y.is_leap() && day.day >= 60) ? 1 : 0;
            return sys_days{y / January / 1} + days{day.day - 1 + extra};
        }
        case Kind::ZeroBased:
            return sys_days{y / January / 1} + days{day.day};
        case Kind::MonthWeekDay:
            break;
    }
    const month m{static_cast<unsigned>(day.month)};
    const weekday wd{static_cast<unsigned>(day.weekday)};
    if (day.week == 5) return sys_days{y / m / wd[last]};
    return sys_days{y / m / wd[static_cast<unsigned>(day.week)]};
}

std::int64_t days_since_epoch(std::chrono::sys_days day) {
    return day.time_since_epoch().count();
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// ---- zone files ---------------------------------------------------------------------------------

std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::int64_t read_be64(const unsigned char* p) {
    return static_cast<std::int64_t>((std::uint64_t{read_be32(p)} << 32) | read_be32(p + 4));
}

struct Footer {
    std::optional<PosixZoneRule> rule;
    std::int64_t last_transition = 0;
};

// RFC 8536: a version 1 header and data block, then (version 2 and later) a second header with
// 64-bit data, then the footer "\n<TZ string>\n". A file without a usable footer keeps the
// date library's answers for every year.
Footer read_footer(std::string_view name) {
    Footer footer;
    // Only database names reach this point, but the path is built from outside input.
    if (name.find("..") != std::string_view::npos) return footer;
    std::ifstream in(std::string(zoneinfo_dir) + std::string(name), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    constexpr std::size_t header_size = 44;
    if (bytes.size() < header_size || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2') return footer;

    struct Counts {
        std::uint64_t isut, isstd, leap, time, type, chars;
    };
    const auto counts_at = [&](std::size_t at) {
        const unsigned char* p = data + at + 20;
        return Counts{read_be32(p),      read_be32(p + 4),  read_be32(p + 8),
                      read_be32(p + 12), read_be32(p + 16), read_be32(p + 20)};
    };
    const Counts v1 = counts_at(0);
    const std::uint64_t v1_size = v1.time * 5 + v1.type * 6 + v1.chars + v1.leap * 8 + v1.isstd + v1.isut;
    const std::uint64_t second_header = header_size + v1_size;
    if (second_header + header_size > bytes.size()) return footer;
    const Counts v2 = counts_at(second_header);
    const std::uint64_t times_at = second_header + header_size;
    const std::uint64_t v2_size = v2.time * 9 + v2.type * 6 + v2.chars + v2.leap * 12 + v2.isstd + v2.isut;
    const std::uint64_t footer_at = times_at + v2_size;
    if (footer_at + 2 > bytes.size() || bytes[footer_at] != '\n') return footer;
    const auto end = bytes.find('\n', footer_at + 1);
    if (end == std::string::npos) return footer;
    footer.rule = parse_posix_zone_rule(std::string_view(bytes).substr(footer_at + 1, end - footer_at - 1));
    if (v2.time > 0)
        footer.last_transition = read_be64(data + times_at + (v2.time - 1) * 8);
    else
        footer.last_transition = text::Instant::min_unix_seconds;
    return footer;
}

// The database, or null when it cannot be read (no tzdata installed). get_tzdb() reads it on
// first call and throws on failure; no exception may leave this component.
const date::tzdb* database() {
    static const date::tzdb* const db = []() -> const date::tzdb* {
        try {
            return &date::get_tzdb();
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return db;
}

const date::time_zone* search_database(std::string_view name) {
    const date::tzdb* db = database();
    if (db == nullptr || name == machine_zone_link) return nullptr;
    // zones is sorted by name; the database's own lookup throws when a name is missing, which
    // untrusted TZIDs make the common case.
    const auto it =
        std::lower_bound(db->zones.begin(), db->zones.end(), name,
                         [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
    if (it == db->zones.end() || it->name() != name) return nullptr;
    // A zone's transitions are read from its file on first use, and a damaged file throws there.
    // Reading it now keeps every later call on this zone free of exceptions.
    try {
        (void)it->get_info(date::sys_seconds{});
    } catch (const std::exception&) {
        return nullptr;
    }
    return &*it;
}

class ZoneCache {
  public:
    const ZoneData* find(std::string_view name) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = zones_.find(name); it != zones_.end()) return it->second.get();
        }
        const date::time_zone* zone = search_database(name);
        // Misses are not remembered: the names come from outside, and remembering every wrong
        // one would let input grow the map without bound.
        if (zone == nullptr) return nullptr;
        auto data = std::make_unique<ZoneData>();
        data->zone = zone;
        Footer footer = read_footer(name);
        data->rule = footer.rule;
        data->last_transition = footer.last_transition;
        std::lock_guard lock(mutex_);
        // Another thread may have added the name meanwhile; its entry is the one handed out.
        const auto [it, added] = zones_.emplace(std::string(name), std::move(data));
        return it->second.get();
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<ZoneData>, std::less<>> zones_;
};

ZoneCache& cache() {
    static ZoneCache instance;
    return instance;
}

bool rule_applies(const ZoneData& zone, std::int64_t unix_seconds) {
    return zone.rule.has_value() && unix_seconds > zone.last_transition;
}

}  // namespace

std::optional<PosixZoneRule> parse_posix_zone_rule(std::string_view text) {
    PosixZoneRule rule;
    std::string_view rest = text;
    std::int32_t west = 0;
    if (!read_name(rest) || !read_time(rest, west, max_offset_hours)) return std::nullopt;
    rule.standard_offset = -west;
    if (rest.empty()) return rule;
    if (!read_name(rest)) return std::nullopt;
    // Daylight time is one hour ahead of standard time unless the string says otherwise.
    std::int32_t daylight = rule.standard_offset + 3'600;
    if (!rest.empty() && rest.front() != ',') {
        if (!read_time(rest, west, max_offset_hours)) return std::nullopt;
        daylight = -west;
    }
    rule.daylight_offset = daylight;
    // POSIX leaves the dates implementation-defined when they are missing; zone files always
    // write them, so a string without them is not one we can trust.
    if (rest.empty() || rest.front() != ',') return std::nullopt;
    rest.remove_prefix(1);
    if (!read_change(rest, rule.daylight_start)) return std::nullopt;
    if (rest.empty() || rest.front() != ',') return std::nullopt;
    rest.remove_prefix(1);
    if (!read_change(rest, rule.daylight_end) || !rest.empty()) return std::nullopt;
    return rule;
}

std::int32_t PosixZoneRule::offset_at(std::int64_t unix_seconds) const {
    if (!daylight_offset) return standard_offset;
    // The year is taken on the standard clock; transitions of the neighbouring years are looked at
    // too, because RFC 8536 times beyond 24 hours or below zero move a change into another year.
    const std::int64_t local_days = floor_div(unix_seconds + standard_offset, 86'400);
    const auto ymd = std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{local_days}}};
    const int year = static_cast<int>(ymd.year());
    struct Transition {
        std::int64_t at;
        bool to_daylight;
    };
    std::array<Transition, 6> transitions{};
    std::size_t n = 0;
    for (int y = year - 1; y <= year + 1; ++y) {
        // The start time is written on the standard clock and the end time on the daylight clock.
        transitions[n++] = {days_since_epoch(day_in_year(daylight_start.day, y)) * 86'400 +
                                daylight_start.time - standard_offset,
                            true};
        transitions[n++] = {days_since_epoch(day_in_year(daylight_end.day, y)) * 86'400 + daylight_end.time -
                                *daylight_offset,
                            false};
    }
    // An end that coincides with the next start is daylight time all year (RFC 8536 section 3.3.1):
    // sorting ends first lets the start win.
    std::sort(transitions.begin(), transitions.end(), [](const Transition& a, const Transition& b) {
        return a.at != b.at ? a.at < b.at : (!a.to_daylight && b.to_daylight);
    });
    bool in_daylight = false;
    for (const Transition& t : transitions) {
        if (t.at > unix_seconds) break;
        in_daylight = t.to_daylight;
    }
    return in_daylight ? *daylight_offset : standard_offset;
}

std::optional<TimeZone> TimeZone::find(std::string_view name) {
    const ZoneData* zone = cache().find(name);
    if (zone == nullptr) return std::nullopt;
    return TimeZone(zone);
}

TimeZone TimeZone::utc() {
    return TimeZone(nullptr);
}

std::string_view TimeZone::name() const {
    return zone_ != nullptr ? zone_->zone->name() : std::string_view("UTC");
}

std::chrono::seconds TimeZone::offset_at(text::Instant instant) const {
    return offset_at_seconds(instant.unix_seconds());
}

std::chrono::seconds TimeZone::offset_at_seconds(std::int64_t unix_seconds) const {
    if (zone_ == nullptr) return std::chrono::seconds{0};
    if (rule_applies(*zone_, unix_seconds)) return std::chrono::seconds{zone_->rule->offset_at(unix_seconds)};
    return zone_->zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}}).offset;
}

std::int64_t TimeZone::local_seconds(text::Instant instant) const {
    return instant.unix_seconds() + offset_at(instant).count();
}

LocalResolution TimeZone::resolve(std::int64_t local_seconds) const {
    if (zone_ == nullptr) return {LocalResolution::Kind::Unique, local_seconds, local_seconds};
    // Two days clear any offset, so the whole neighbourhood of this wall-clock time follows the rule.
    if (rule_applies(*zone_, local_seconds - 2 * 86'400)) {
        // The offsets in effect a day before and a day after give the candidate instants; each
        // that reads back as this wall-clock time is one. Rule changes are months apart.
        const PosixZoneRule& rule = *zone_->rule;
        const std::int64_t first = local_seconds - rule.offset_at(local_seconds - 86'400);
        const std::int64_t second = local_seconds - rule.offset_at(local_seconds + 86'400);
        const bool first_ok = first + rule.offset_at(first) == local_seconds;
        const bool second_ok = second + rule.offset_at(second) == local_seconds;
        if (first_ok && second_ok && first != second)
            return {LocalResolution::Kind::Repeated, std::min(first, second), std::max(first, second)};
        if (first_ok) return {LocalResolution::Kind::Unique, first, first};
        if (second_ok) return {LocalResolution::Kind::Unique, second, second};
        return {LocalResolution::Kind::Gap, 0, 0};
    }
    const date::local_info info =
        zone_->zone->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
    switch (info.result) {
        case date::local_info::unique: {
            const std::int64_t at = local_seconds - info.first.offset.count();
            return {LocalResolution::Kind::Unique, at, at};
        }
        case date::local_info::ambiguous:
            // `first` is the period before clocks went back, whose larger offset gives the
            // earlier instant.
            return {LocalResolution::Kind::Repeated, local_seconds - info.first.offset.count(),
                    local_seconds - info.second.offset.count()};
        default:
            return {LocalResolution::Kind::Gap, 0, 0};
    }
}

std::int64_t TimeZone::from_local(std::int64_t local_seconds) const {
    const LocalResolution at = resolve(local_seconds);
    if (at.kind != LocalResolution::Kind::Gap) return at.earlier;
    // Changes of offset lie months apart, so the offset of a day before is the one before the gap.
    return local_seconds - offset_at_seconds(local_seconds - 86'400).count();
}

void PrintTo(const TimeZone& zone, std::ostream* out) {
    *out << zone.name();
}

}  // namespace quorvane::ical
