#include "DayClock.h"

#include <atomic>

namespace {
// Read on every matching packet by the capture threads; written only by tests.
std::atomic<DayClock::NowFunction> nowOverride{nullptr};
} // namespace

std::time_t DayClock::Now() {
    const NowFunction now = nowOverride.load(std::memory_order_relaxed);
    return now != nullptr ? now() : std::time(nullptr);
}

void DayClock::SetForTesting(NowFunction now) {
    nowOverride.store(now);
}
