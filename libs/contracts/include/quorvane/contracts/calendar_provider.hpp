#pragma once
// The calendar service of a provider object, reached through Provider::calendar(). Events cross it
// as iCalendar text; callers parse that text with the iCalendar component and providers convert it
// to and from their own protocols.
//
// Only repair_imported_ical has a default. A provider that offers the view but cannot perform an
// operation implements it as Unsupported with a label of its own, without contacting the server.
// References handed in must belong to the provider's own account (account_guard.hpp); checkpoints
// are opaque texts handed back unchanged, and no checkpoint asks for a complete listing.

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/participants.hpp"
#include "quorvane/contracts/remote_records.hpp"

namespace quorvane::contracts {

class CalendarProvider {
  public:
    // 1.
    virtual Async<std::vector<RemoteCalendar>> list_calendars() = 0;
    // 2. Events of `calendar` changed since `checkpoint` within `range`.
    virtual Async<CalendarChanges> sync_calendar(RemoteRef calendar, std::optional<std::string> checkpoint,
                                                 DateRange range) = 0;
    // 3.
    virtual Async<std::string> fetch_event_ical(RemoteRef event) = 0;
    // 4. `notify`: send invitations or updates to the attendees.
    virtual Async<RemoteRef> upsert_event(RemoteRef calendar, std::string ical,
                                          std::optional<RemoteRef> existing, bool notify) = 0;
    // 5. `notify`: send cancellations to the attendees.
    virtual Async<void> delete_event(RemoteRef event, bool notify) = 0;
    // 6. Answers an invitation.
    virtual Async<void> respond(RemoteRef event, ParticipationStatus answer,
                                std::optional<std::string> comment) = 0;
    // 7.
    virtual Async<std::vector<FreeBusy>> freebusy(std::vector<std::string> attendees, DateRange range) = 0;
    // 8. The event's text for copying out of this account.
    virtual Async<std::string> export_ical(RemoteRef event) = 0;
    // 9. Stores exported text in `calendar`. `expected_uid` is the UID the caller parsed from
    // `ical`; a destination that finds that UID already stored answers AlreadyPresent.
    virtual Async<ImportOutcome> import_ical(RemoteRef calendar, std::string ical,
                                             std::string expected_uid) = 0;
    // 10. Asked of a destination after an import, for properties its server dropped. Answers the
    // repaired event's reference (with its new revision), or nullopt when nothing needed repair.
    // Default: nullopt at once.
    virtual Async<std::optional<RemoteRef>> repair_imported_ical(RemoteRef event, std::string source_ical,
                                                                 RemoteRef calendar);

  protected:
    CalendarProvider() = default;
    CalendarProvider(const CalendarProvider&) = default;
    CalendarProvider& operator=(const CalendarProvider&) = default;
    // The provider object is owned and destroyed through its Provider handle, never through a view.
    virtual ~CalendarProvider() = default;
};

}  // namespace quorvane::contracts
