#pragma once
// A parsed calendar resource: its events with every time resolved to a UTC instant, and the
// source text, kept byte for byte so that later edits can write it out again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/provider_error.hpp"
#include "quorvane/ical/duration.hpp"
#include "quorvane/ical/metadata.hpp"
#include "quorvane/ical/time_zone.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical {

// How the RECURRENCE-ID lines of one series are written, so that every occurrence names itself
// the way the producer named the series: as a date, as UTC, or as a wall-clock time of a zone.
struct RecurrenceIdTemplate {
    enum class Format {
        Date,           // YYYYMMDD
        UtcDateTime,    // YYYYMMDDTHHMMSSZ
        LocalDateTime,  // YYYYMMDDTHHMMSS
    };
    std::string prefix = "RECURRENCE-ID:";  // everything up to and including the ":"
    TimeZone zone = TimeZone::utc();        // the instant is written as a wall-clock time here
    Format format = Format::UtcDateTime;
    friend bool operator==(const RecurrenceIdTemplate&, const RecurrenceIdTemplate&) = default;
};

// The template applied to an instant, e.g. "RECURRENCE-ID;TZID=Europe/Berlin:20240513T100000".
[[nodiscard]] std::string write_recurrence_id(const RecurrenceIdTemplate& recurrence_id_template,
                                              text::Instant instant);

// One top-level VEVENT.
struct IcalEvent {
    std::string uid;  // never empty
    std::string title;
    std::string description;
    std::string location;
    text::Instant start;
    text::Instant end;  // start plus span
    bool all_day = false;
    std::optional<std::string> tz;  // TZID of DTSTART, quotes removed and Windows names translated
    std::optional<text::Instant> recurrence_id;
    bool cancelled = false;                  // the first STATUS is exactly "CANCELLED"
    bool recurring = false;                  // has an RRULE or RDATE
    bool range_or_exrule = false;            // has an EXRULE, or a RECURRENCE-ID with a RANGE parameter
    EventSpan span{EventSpan::Exact{0, 0}};  // EventSpan has no default: say which form
    // The recurrence set as lines for the recurrence expander, each ending with a line feed:
    // DTSTART as a wall-clock time of the event zone, RDATE and EXDATE in UTC, RRULE with UNTIL
    // in UTC where DTSTART was a date or floating, and "RRULE:FREQ=DAILY;COUNT=1" when the event
    // has no RRULE.
    std::string recurrence_text;
    RecurrenceIdTemplate recurrence_id_template;
    std::optional<std::string> recurrence_id_line;  // recurrence_id written with the template
    // Bytes of write_calendar's text for a VCALENDAR that holds only this VEVENT; the text itself
    // is not kept.
    std::uint64_t text_size = 0;
    // A refusal here does not fail the parse: it surfaces where the metadata is used.
    std::expected<EventMetadata, contracts::ProviderError> metadata;
    friend bool operator==(const IcalEvent&, const IcalEvent&) = default;
};

struct CalendarDocument {
    std::vector<IcalEvent> events;  // document order; never empty
    std::string source;             // the text given to parse, byte for byte (still folded)
    TimeZone default_zone = TimeZone::utc();
    friend bool operator==(const CalendarDocument&, const CalendarDocument&) = default;

    // The source text for another calendar protocol (protocol.hpp).
    [[nodiscard]] std::expected<std::string, contracts::ProviderError> protocol_serialise() const;
    // The event properties the event model does not cover, as sorted lines with every name in
    // ASCII upper case (transfer.hpp).
    [[nodiscard]] std::expected<std::vector<std::string>, contracts::ProviderError> transfer_extras() const;
    // This document's source text with the meeting lines of `source`'s events put back (transfer.hpp).
    // Each text is walked once, whatever the number of events.
    [[nodiscard]] std::expected<std::string, contracts::ProviderError> restore_conference_properties(
        const CalendarDocument& source) const;
};

}  // namespace quorvane::ical
