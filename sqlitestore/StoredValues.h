#pragma once

#include <cstdint>
#include <limits>

#include "storage/CalendarDay.h"

// How the day-total stores keep days and byte counts in SQLite's integers. Byte counts are
// unsigned 64-bit in the program and signed 64-bit in SQLite, so a stored count saturates at
// INT64_MAX (about 9.2 EB) and never wraps.
class StoredValues final {
  public:
    static constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

    // A store keeps the years 0..9999 only, so that every day is an eight-digit key.
    static bool IsStoredDay(CalendarDay day) {
        return day.IsValid() && day.year >= 0 && day.year <= 9999;
    }
    // The day as the integer yyyymmdd, which sorts as the days do.
    static std::int64_t DayKey(CalendarDay day) {
        return std::int64_t{day.year} * 10000 + day.month * 100 + day.day;
    }
    static CalendarDay KeyDay(std::int64_t key) {
        return {static_cast<std::int32_t>(key / 10000), static_cast<int>(key / 100 % 100),
                static_cast<int>(key % 100)};
    }

    // A count as it is stored: at most INT64_MAX.
    static std::int64_t Clamped(std::uint64_t count) {
        return count > static_cast<std::uint64_t>(kMaxCount) ? kMaxCount
                                                             : static_cast<std::int64_t>(count);
    }
    // A stored count as the program holds it; a negative one (the CHECKs allow none) is 0.
    static std::uint64_t Count(std::int64_t stored) {
        return stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
    }
    static std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }
};

// SQL that adds `increment` to the count `column`, saturating at INT64_MAX: SQLite would turn an
// overflowing sum into a floating-point value, which the stores' CHECKs refuse. A macro, as it
// is pasted into the stores' string literals.
#define RATEWICK_SATURATING_ADD(column, increment)                                                 \
    "CASE WHEN " column " > 9223372036854775807 - " increment                                      \
    " THEN 9223372036854775807 ELSE " column " + " increment " END"
