#pragma once
// The calendars of the scripted JMAP server (JMAP for Calendars): calendars with rights and a
// CalendarEvent store. Stored events gain the members a server sets ("id", "calendarIds" as sent,
// "isDraft", "isOrigin", "utcStart"); "iCalendar" is echoed or left out as a test chooses. Every
// change moves the CalendarEvent state ("e<n>") and is remembered for "/changes". Queries filter
// by calendar, by UID and by range, the range compared with the wall-clock text of "start" (a fake:
// zones are not applied). "/set" takes creations, patches (RFC 8984 paths, null removes) and
// destructions, guarded by "ifInState".

#include <quorvane/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct JmapCalendarStore {
    // Calendar objects as the server lists them ("id", "name", "myRights", ...).
    std::vector<json::Value> calendars;
    // Stored events by id.
    std::map<std::string, json::Value> events;
    std::uint64_t state = 1;
    // (state reached, event id), one entry per change.
    std::vector<std::pair<std::uint64_t, std::string>> changes;
    // States older than this cannot be continued: "/changes" answers "cannotCalculateChanges".
    std::uint64_t oldest_state = 1;

    bool echo_icalendar = true;            // "iCalendar" is returned when asked for
    bool upper_case_names = false;         // names under "iCalendar" are stored in ASCII upper case
    std::set<std::string> drop_on_create;  // members left out of the next created event, once
    // Events are stored as a JSCalendar-native server may store them: every member that holds its
    // RFC 8984 default is left out (privacy "public", freeBusyStatus "busy", priority 0, sequence
    // 0, status "confirmed", a rule's interval 1 and firstDayOfWeek "mo", ...), in the event, its
    // overrides and its rules; lists whose order means nothing (a rule's "byDay" and the like, the
    // rules, the properties and components under "iCalendar") are stored in another order.
    // "iCalendar" stays as the server was given it, or, without `keep_icalendar`, is left out
    // everywhere in the event, as a server that keeps only what JSCalendar expresses may.
    bool omit_defaults = false;
    bool keep_icalendar = true;
    // A creation or patch naming a calendar that does not exist is refused "forbidden" instead of
    // with "calendarIds" invalid (as Cyrus answers): a server that reads it as a missing right.
    bool missing_calendar_forbidden = false;
    // Another client deletes the calendar `calendar` (as destroy() does) just before the `creates`-th
    // creation of an event in it from now reaches the store, which then meets it gone; 0: never.
    struct DeletedBefore {
        std::string calendar;
        std::size_t creates = 0;
    } deleted_before;
    std::uint64_t next_id = 1;
    std::size_t creates = 0;  // events created through "/set"
    std::size_t updates = 0;  // events patched through "/set"

    // A calendar object with the rights a test names.
    static json::Value calendar(std::string id, std::string name, bool may_write, bool may_read = true);
    // Deletes a calendar as another client of the account would: its events go with it, and an
    // event in other calendars too stays there. False when there is no such calendar.
    bool destroy(std::string_view calendar_id);
    // Stores an event as a server would after a creation (server-set members added); its id.
    std::string put(json::Value event, std::string_view calendar_id);
    [[nodiscard]] std::string state_text() const { return "e" + std::to_string(state); }

    // The answer to a calendar method (its arguments, or a method error object when `error`), or
    // nullopt when `method` is not one.
    struct Reply {
        bool error = false;
        json::Value body;
    };
    [[nodiscard]] std::optional<Reply> answer(std::string_view method, const json::Value& arguments,
                                              const std::string& account_id);

  private:
    // The ids of stored events by "uid", so that the UID query a migration sends for every item does
    // not visit every event (a 2,000-event import made it quadratic). The store's own writes keep it;
    // a change a test makes to `events` itself (clearing it) leaves `indexed_` apart from the number
    // of events, and the next lookup indexes afresh.
    mutable std::map<std::string, std::set<std::string>, std::less<>> ids_by_uid_;
    mutable std::size_t indexed_ = 0;
    void index(const std::string& id, const json::Value& event) const;
    void unindex(const std::string& id, const json::Value& event) const;
    [[nodiscard]] const std::set<std::string>* ids_with_uid(std::string_view uid) const;
};

}  // namespace quorvane::testing
