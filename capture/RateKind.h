#pragma once

#include <cstdint>

// What the two values of one rate callback are; passed as a signed 8-bit code. Within a pass
// the meter delivers Current, CurrentOverhead, Average, AverageOverhead in that order.
enum class RateKind : std::int8_t {
    Current = 0,         // this interval's download and upload bytes
    Average = 1,         // weighted averages of the last five intervals
    CurrentOverhead = 2, // this interval's assumed header bytes
    AverageOverhead = 3, // weighted averages of the assumed header bytes
};
