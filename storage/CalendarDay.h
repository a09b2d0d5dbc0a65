#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A day of the proleptic Gregorian calendar, as the local calendar names it (the day cells and
// a data plan's periods follow the local calendar, so no time zone is involved here).
struct CalendarDay final {
    std::int32_t year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..DaysInMonth(year, month)

    auto operator<=>(const CalendarDay&) const = default;

    static bool IsLeapYear(std::int32_t year);
    static int DaysInMonth(std::int32_t year, int month);
    // Whether the fields name a real day.
    bool IsValid() const;
    // Days since 1970-01-01 (negative before it); FromSerial is its inverse.
    std::int64_t Serial() const;
    static CalendarDay FromSerial(std::int64_t serial);
    CalendarDay PlusDays(std::int64_t days) const { return FromSerial(Serial() + days); }
    // ISO 8601 "YYYY-MM-DD" (years 0..9999 only); Parse refuses anything else, including days
    // that do not exist (2026-02-30).
    std::string Iso() const;
    static std::optional<CalendarDay> Parse(std::string_view text);
    // Today in local time, from DayClock (so tests can set the clock).
    static std::optional<CalendarDay> Today();
};
