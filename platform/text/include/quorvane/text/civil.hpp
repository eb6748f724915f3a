#pragma once
// Calendar arithmetic: the proleptic Gregorian calendar mapped to days since 1970-01-01 and back.
// Years are 64-bit, so the conversions hold far beyond the years 0000 to 9999 that an Instant
// supports; wall-clock times of any zone ("local seconds") are split into days the same way.

#include <cstdint>

namespace quorvane::text::civil {

inline constexpr std::int64_t seconds_per_day = 86'400;

struct Date {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    friend bool operator==(const Date&, const Date&) = default;
};

[[nodiscard]] constexpr bool is_leap_year(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

[[nodiscard]] constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return lengths[month - 1];
}

[[nodiscard]] constexpr bool is_valid_date(Date date) {
    return date.month >= 1 && date.month <= 12 && date.day >= 1 &&
           date.day <= days_in_month(date.year, date.month);
}

// Both conversions count years from March: the leap day then falls at the end of a year, so the
// day of the year follows from the month by one linear formula, and whole 400-year eras (146'097
// days each) take care of the century rules. Division rounds toward zero in C++, so negative
// values are shifted down one era before dividing.
[[nodiscard]] constexpr std::int64_t days_from_civil(Date date) {
    const std::int64_t year = date.month <= 2 ? date.year - 1 : date.year;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;            // 0..399
    const std::int64_t month_from_march = (date.month + 9) % 12;  // March = 0 .. February = 11
    const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;  // 0..365
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    constexpr std::int64_t days_from_0000_03_01_to_1970_01_01 = 719'468;
    return era * 146'097 + day_of_era - days_from_0000_03_01_to_1970_01_01;
}

[[nodiscard]] constexpr Date civil_from_days(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;  // 0..146'096
    // Subtracting the leap days seen so far makes every year of the era 365 days long.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    const auto month =
        static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 = Sunday .. 6 = Saturday; 1970-01-01 was a Thursday.
[[nodiscard]] constexpr unsigned weekday_from_days(std::int64_t days) {
    return static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
}

// Seconds since 1970-01-01T00:00:00 on some clock as the day they fall on and the second of that
// day. Division rounds toward zero in C++, so times before 1970 are moved to the earlier day.
struct DayAndSecond {
    std::int64_t day = 0;     // days since 1970-01-01
    std::int64_t second = 0;  // 0..86'399
    friend bool operator==(const DayAndSecond&, const DayAndSecond&) = default;
};

[[nodiscard]] constexpr DayAndSecond day_and_second(std::int64_t seconds) {
    DayAndSecond out{seconds / seconds_per_day, seconds % seconds_per_day};
    if (out.second < 0) {
        out.second += seconds_per_day;
        --out.day;
    }
    return out;
}

}  // namespace quorvane::text::civil
