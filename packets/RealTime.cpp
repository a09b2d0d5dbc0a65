/*
 * Reads the wall clock and truncates it to whole milliseconds.
 */
#include "packets/RealTime.h"

#include <ctime>

std::int64_t RealTimeMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}
