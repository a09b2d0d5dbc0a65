#include "storage/DayClock.h"

#include <atomic>

namespace {
// Read on every matching packet by the capture threads; written only by tests.
std::atomic<DayClock::NowFunction> nowOverride{nullptr};
// Bumped by every substitution of the clock, so that no thread keeps a conversion made under
// another clock (a test may reuse a second after changing the time zone).
std::atomic<std::uint32_t> clockGeneration{0};

// One thread's last conversion: the second it was made for and the local day it gave. The
// local time of one second never changes while the zone stays the same, so reusing it within
// that second files every packet exactly as a fresh conversion would.
struct LastConversion final {
    bool valid = false;
    std::uint32_t generation = 0;
    std::time_t second = 0;
    DayClock::LocalDay day;
};
thread_local LastConversion lastConversion;
} // namespace

std::time_t DayClock::Now() {
    const NowFunction now = nowOverride.load(std::memory_order_relaxed);
    return now != nullptr ? now() : std::time(nullptr);
}

void DayClock::SetForTesting(NowFunction now) {
    nowOverride.store(now);
    clockGeneration.fetch_add(1);
}

bool DayClock::Today(LocalDay& day) {
    return DayOf(Now(), day);
}

bool DayClock::DayOf(std::time_t now, LocalDay& day) {
    const std::uint32_t generation = clockGeneration.load(std::memory_order_relaxed);
    LastConversion& last = lastConversion;
    if (last.valid && last.second == now && last.generation == generation) {
        day = last.day;
        return true;
    }
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        last.valid = false;
        return false;
    }
    last.day.year = local.tm_year + 1900;
    last.day.monthIndex = local.tm_mon;
    last.day.dayIndex = local.tm_mday - 1;
    last.second = now;
    last.generation = generation;
    last.valid = true;
    day = last.day;
    return true;
}
