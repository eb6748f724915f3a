#include "quorvane/ical/document.hpp"

#include "quorvane/ical/date_time.hpp"

namespace quorvane::ical {

std::string write_recurrence_id(const RecurrenceIdTemplate& recurrence_id_template, text::Instant instant) {
    const std::int64_t local = recurrence_id_template.zone.local_seconds(instant);
    switch (recurrence_id_template.format) {
        case RecurrenceIdTemplate::Format::Date:
            return recurrence_id_template.prefix + format_local_date(local);
        case RecurrenceIdTemplate::Format::UtcDateTime:
            // "Z" promises UTC whatever zone the template holds.
            return recurrence_id_template.prefix + format_local_date_time(instant.unix_seconds()) + "Z";
        case RecurrenceIdTemplate::Format::LocalDateTime:
            break;
    }
    return recurrence_id_template.prefix + format_local_date_time(local);
}

}  // namespace quorvane::ical
