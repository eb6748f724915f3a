#include "quorvane/ical/document.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include "local_format.hpp"

namespace quorvane::ical {
namespace detail {
namespace {

struct Civil {
    int year;
    unsigned month;
    unsigned day;
    std::int64_t second_of_day;
};

Civil civil(std::int64_t local_seconds) {
    // Floor division, so that times before 1970 land on the right day.
    std::int64_t days = local_seconds / 86'400;
    std::int64_t rest = local_seconds % 86'400;
    if (rest < 0) {
        rest += 86'400;
        --days;
    }
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()), rest};
}

}  // namespace

std::string format_local_date(std::int64_t local_seconds) {
    const Civil c = civil(local_seconds);
    return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

std::string format_local_date_time(std::int64_t local_seconds) {
    const Civil c = civil(local_seconds);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", c.year, c.month, c.day, c.second_of_day / 3'600,
                       c.second_of_day / 60 % 60, c.second_of_day % 60);
}

}  // namespace detail

std::string write_recurrence_id(const RecurrenceIdTemplate& recurrence_id_template, text::Instant instant) {
    const std::int64_t local = recurrence_id_template.zone.local_seconds(instant);
    switch (recurrence_id_template.format) {
        case RecurrenceIdTemplate::Format::Date:
            return recurrence_id_template.prefix + detail::format_local_date(local);
        case RecurrenceIdTemplate::Format::UtcDateTime:
            // "Z" promises UTC whatever zone the template holds.
            return recurrence_id_template.prefix + detail::format_local_date_time(instant.unix_seconds()) +
                   "Z";
        case RecurrenceIdTemplate::Format::LocalDateTime:
            break;
    }
    return recurrence_id_template.prefix + detail::format_local_date_time(local);
}

}  // namespace quorvane::ical
