#pragma once
// The steps the Google Calendar operations share. The operations themselves are members of
// GoogleProvider (calendar_read.cpp, calendar_write.cpp); the conversions between Google events and
// iCalendar text are calendar_convert.hpp.

#include "quorvane/google/calendar_convert.hpp"
#include "quorvane/google/provider.hpp"

#include <quorvane/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::google::calendar {

// State-store key prefixes of the calendar service.
inline constexpr std::string_view defaults_prefix = "calendar-defaults:";
inline constexpr std::string_view import_prefix = "event-import:";
inline constexpr std::string_view source_prefix = "calendar-source:";
inline constexpr std::string_view checkpoint_prefix = "calendar:";

struct EventListing {
    std::vector<json::Value> items;   // in the order Google listed them, across all pages
    std::optional<std::string> zone;  // the calendar's time zone
};

// Every event of a calendar, deleted ones included, optionally only those of one iCalendar UID.
// Invalid "Invalid Google calendar timezone" when the listing names a zone that is not text.
[[nodiscard]] contracts::Async<EventListing> list_events(std::shared_ptr<GoogleProvider> provider,
                                                         std::string calendar_id,
                                                         std::optional<std::string> uid);

// The series of a listing, each ordered by the master's event id: those read, and those the
// converter or the iCalendar reader refused, each with its refusal.
struct SeriesReading {
    std::vector<contracts::RemoteEvent> events;
    std::vector<contracts::RefusedItem> refused;
};

// One RemoteEvent per series of a listing; detached instances whose master is missing or cancelled
// are left out. A series that cannot be converted is refused alone; an item that cannot be named
// (not an object, a master without an id) fails the whole reading.
[[nodiscard]] contracts::Async<SeriesReading> read_events(std::shared_ptr<GoogleProvider> provider,
                                                          std::string calendar_id,
                                                          std::vector<json::Value> items,
                                                          std::optional<std::string> zone);

// The reference of an event answer of `calendar_id`; Invalid "Incomplete Google response" without
// an id.
[[nodiscard]] std::expected<contracts::RemoteRef, ProviderError> event_ref(const GoogleProvider& provider,
                                                                           std::string_view calendar_id,
                                                                           const json::Value& answer);

}  // namespace quorvane::google::calendar
