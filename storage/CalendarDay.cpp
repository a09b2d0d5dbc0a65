/*
 * Converts dates to day counts and back, and to ISO text and back. Serial and FromSerial use the
 * same March-based 400-year eras, so PlusDays crosses month and year ends by plain addition.
 * IsValid rests on DaysInMonth, and Parse relies on it to refuse days that do not exist.
 */
#include "storage/CalendarDay.h"

#include <cstdio>

#include "storage/DayClock.h"

namespace {

// Floor division: the civil-day algorithms below need it for days before the epoch.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    // C++ division rounds toward zero, so an inexact quotient of operands with different signs is
    // one too high: -1 / 400 gives 0, which is lowered to -1.
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool AllDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

// Expects text that AllDigits has accepted; Parse passes at most four digits, so the int cannot
// overflow.
int Digits(std::string_view text) {
    int value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

bool CalendarDay::IsLeapYear(std::int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int CalendarDay::DaysInMonth(std::int32_t year, int month) {
    static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        // With 0 days no day of such a month can exist, and the table is never indexed outside
        // 0..11.
        return 0;
    }
    return month == 2 && IsLeapYear(year) ? 29 : kLengths[month - 1];
}

bool CalendarDay::IsValid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// Howard Hinnant's days_from_civil: eras of 400 years starting on 1 March, so that the leap
// day is the last day of its year.
std::int64_t CalendarDay::Serial() const {
    // January and February belong to the year that began the March before.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = FloorDiv(y, 400);
    const std::int64_t yearOfEra = y - era * 400;                          // 0..399
    const std::int64_t monthFromMarch = month > 2 ? month - 3 : month + 9; // 0..11
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 and
    // so on.
    const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For 1970-01-01
    // the era is 4 and dayOfEra 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

CalendarDay CalendarDay::FromSerial(std::int64_t serial) {
    const std::int64_t z = serial + 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097; // 0..146096
    // Takes the leap days out before dividing by 365. For the era's last day, 146096 - 100 + 4 - 1
    // = 145999, which gives year 399 and not 400.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of Serial: day 30 gives 152 / 153 = 0 (March), day 31 gives 157 /
    // 153 = 1 (April).
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    CalendarDay result;
    result.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    result.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    result.year = static_cast<std::int32_t>(yearOfEra + era * 400 + (result.month <= 2 ? 1 : 0));
    return result;
}

std::string CalendarDay::Iso() const {
    // A report writes this for every day of every profile; printf is most of its cost there.
    if (year >= 0 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 && day <= 99) {
        const int y = year;
        return std::string{static_cast<char>('0' + y / 1000),
                           static_cast<char>('0' + y / 100 % 10),
                           static_cast<char>('0' + y / 10 % 10),
                           static_cast<char>('0' + y % 10),
                           '-',
                           static_cast<char>('0' + month / 10),
                           static_cast<char>('0' + month % 10),
                           '-',
                           static_cast<char>('0' + day / 10),
                           static_cast<char>('0' + day % 10)};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(year), month, day);
    return text;
}

std::optional<CalendarDay> CalendarDay::Parse(std::string_view text) {
    // The length is tested first, so that positions 4 and 7 exist when they are read.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const std::string_view y = text.substr(0, 4);
    const std::string_view m = text.substr(5, 2);
    const std::string_view d = text.substr(8, 2);
    if (!AllDigits(y) || !AllDigits(m) || !AllDigits(d)) {
        return std::nullopt;
    }
    CalendarDay result;
    result.year = Digits(y);
    result.month = Digits(m);
    result.day = Digits(d);
    if (!result.IsValid()) {
        return std::nullopt;
    }
    return result;
}

std::optional<CalendarDay> CalendarDay::Today() {
    DayClock::LocalDay local;
    if (!DayClock::Today(local)) {
        return std::nullopt;
    }
    // DayClock counts months and days from 0, CalendarDay from 1.
    return CalendarDay{local.year, local.monthIndex + 1, local.dayIndex + 1};
}
