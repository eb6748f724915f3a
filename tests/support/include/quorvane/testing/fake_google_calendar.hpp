#pragma once
// The Google Calendar API (v3) of the scripted Google server (fake_google_server.hpp), written for
// tests from Google's published REST reference: the calendar list (users/me/calendarList, with
// showHidden, showDeleted, paging and a sync token on its last page) and the events of each calendar
// (list with maxResults, pageToken, showDeleted, iCalUID and syncToken, an expired or unknown sync
// token answered 410; get; insert and import, which refuse an iCalUID already present with 409;
// patch with If-Match answered 412 on another etag, attendeesOmitted merging the attendees it
// names; delete, which leaves a cancelled event behind as Google does, so that a later list with
// showDeleted and an incremental sync still see it).
//
// Events are kept as the JSON resources Google returns; a test puts them in with add_event() or
// writes them through the API, and reads them back from `calendars`. Every accepted change gives the
// event a new etag and a new place in the change sequence that sync tokens count.

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_http_server.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct GoogleCalendarScript {
    static constexpr std::string_view base_path = "/calendar/v3/";

    struct StoredEvent {
        json::Value resource;
        std::uint64_t changed = 0;  // place in the change sequence
    };
    struct Calendar {
        // The events list's "timeZone"; absent leaves the member out, and a null or number is sent
        // as given (for tests of malformed answers).
        std::optional<json::Value> time_zone = json::Value("UTC");
        std::vector<json::Value> default_reminders;
        std::vector<StoredEvent> events;  // in the order they are listed
    };

    // Calendar-list entries as Google lists them ("id", "summary", "accessRole", ...).
    std::vector<json::Value> calendar_list;
    std::map<std::string, Calendar> calendars;  // by calendar id
    // The largest page the script answers, below the request's maxResults.
    std::size_t page_size = 2500;
    std::uint64_t sequence = 0;
    // A sync token of a sequence below this is answered 410, as Google answers an expired one.
    std::uint64_t oldest_sync = 0;
    std::string owner_email = "ann@example.com";

    // What the writes did, for assertions.
    std::size_t inserts = 0;
    std::size_t imports = 0;
    std::size_t patches = 0;
    std::size_t deletes = 0;

    // A calendar-list entry and an empty calendar; the entry is returned for further members.
    json::Value& add_calendar(std::string id, std::string summary, std::string access_role);
    // Deletes a calendar with its events, as calendars.delete does; requests naming it answer 404.
    void remove_calendar(const std::string& id);
    // Stores an event in `calendar_id` as Google would answer it: id (when absent), etag, iCalUID
    // (when absent), status, kind and timestamps filled in. Returns the event id.
    std::string add_event(const std::string& calendar_id, json::Value event);
    // The stored resource of an event, or null.
    [[nodiscard]] const json::Value* event(const std::string& calendar_id, const std::string& event_id) const;

    // `segments`: the path below base_path, percent-decoded.
    [[nodiscard]] FakeReply answer(const ReceivedRequest& request, const std::vector<std::string>& segments);
};

}  // namespace quorvane::testing
