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

// One RemoteEvent per series of a listing, ordered by the master's event id; detached instances
// whose master is missing or cancelled are left out.
[[nodiscard]] contracts::Async<std::vector<contracts::RemoteEvent>> read_events(
    std::shared_ptr<GoogleProvider> provider, std::string calendar_id, std::vector<json::Value> items,
    std::optional<std::string> zone);

// The reference of an event answer of `calendar_id`; Invalid "Incomplete Google response" without
// an id.
[[nodiscard]] std::expected<contracts::RemoteRef, ProviderError> event_ref(const GoogleProvider& provider,
                                                                           std::string_view calendar_id,
                                                                           const json::Value& answer);

}  // namespace quorvane::google::calendar
