#pragma once
// Writing wall-clock times of iCalendar values; shared by the document and the parser.

#include <cstdint>
#include <string>

namespace quorvane::ical::detail {

// Local seconds (seconds since 1970-01-01T00:00:00 on a zone's clock) as YYYYMMDD.
[[nodiscard]] std::string format_local_date(std::int64_t local_seconds);
// Local seconds as YYYYMMDDTHHMMSS.
[[nodiscard]] std::string format_local_date_time(std::int64_t local_seconds);

}  // namespace quorvane::ical::detail
