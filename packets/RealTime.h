#pragma once

#include <cstdint>

// Milliseconds since the epoch on CLOCK_REALTIME, the clock of the capture ring's frame times:
// the capture process writes each second of arrival on it and the rate meter passes on it, so
// both must read the same clock.
std::int64_t RealTimeMs();
