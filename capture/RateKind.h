#pragma once

#include <cstdint>

// The four figures a pass measures (RateSample), by the numbers the window's value labels are
// kept under. A view shows them in the meter's order: Current, CurrentOverhead, Average,
// AverageOverhead (kPassOrder).
enum class RateKind : std::int8_t {
    Current = 0,         // this interval's download and upload bytes
    Average = 1,         // weighted averages of the last five intervals
    CurrentOverhead = 2, // this interval's assumed header bytes
    AverageOverhead = 3, // weighted averages of the assumed header bytes
};

inline constexpr RateKind kPassOrder[] = {RateKind::Current, RateKind::CurrentOverhead,
                                          RateKind::Average, RateKind::AverageOverhead};
