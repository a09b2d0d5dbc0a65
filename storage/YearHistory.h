#pragma once

#include <array>
#include <cstdint>

// One calendar year of day totals, month-major: cells[month 0..11][day 0..30]. Every month has
// 31 cells; the days a month does not have stay 0. Counts are bytes.
struct YearHistory final {
    struct Cell final {
        double down = 0.0;
        double up = 0.0;
    };
    static constexpr int kMonths = 12;
    static constexpr int kDays = 31;

    std::int32_t year = 0;
    std::array<std::array<Cell, kDays>, kMonths> cells{};
};
