#include "quorvane/ical/time_zone.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include <date/tz.h>

namespace quorvane::ical {
namespace {

// Debian links this name to /etc/localtime: it is the machine's own zone, not an identifier a
// calendar may name.
constexpr std::string_view machine_zone_link = "localtime";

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
    const date::time_zone* find(std::string_view name) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = zones_.find(name); it != zones_.end()) return it->second;
        }
        const date::time_zone* zone = search_database(name);
        // Misses are not remembered: the names come from outside, and remembering every wrong
        // one would let input grow the map without bound.
        if (zone != nullptr) {
            std::lock_guard lock(mutex_);
            zones_.emplace(std::string(name), zone);
        }
        return zone;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, const date::time_zone*, std::less<>> zones_;
};

ZoneCache& cache() {
    static ZoneCache instance;
    return instance;
}

}  // namespace

std::optional<TimeZone> TimeZone::find(std::string_view name) {
    const date::time_zone* zone = cache().find(name);
    if (zone == nullptr) return std::nullopt;
    return TimeZone(zone);
}

TimeZone TimeZone::utc() {
    return TimeZone(nullptr);
}

std::string_view TimeZone::name() const {
    return zone_ != nullptr ? zone_->name() : std::string_view("UTC");
}

std::chrono::seconds TimeZone::offset_at(text::Instant instant) const {
    if (zone_ == nullptr) return std::chrono::seconds{0};
    return zone_->get_info(date::sys_seconds{std::chrono::seconds{instant.unix_seconds()}}).offset;
}

std::int64_t TimeZone::local_seconds(text::Instant instant) const {
    return instant.unix_seconds() + offset_at(instant).count();
}

LocalResolution TimeZone::resolve(std::int64_t local_seconds) const {
    if (zone_ == nullptr) return {LocalResolution::Kind::Unique, local_seconds, local_seconds};
    const date::local_info info = zone_->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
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

void PrintTo(const TimeZone& zone, std::ostream* out) {
    *out << zone.name();
}

}  // namespace quorvane::ical
