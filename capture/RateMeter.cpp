#include "capture/RateMeter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "packets/CaptureRecord.h"
#include "packets/RealTime.h"

namespace {

// The capture process's records of a second must have been read and accounted before the pass
// that counts that second.
static_assert(RateMeter::kPassPhaseMs >= CaptureRecord::kFlushPhaseMs + 200);

} // namespace

RateMeter::RateMeter(RateSink sink) : sink(std::move(sink)) {}

RateMeter::~RateMeter() {
    Join();
}

void RateMeter::AddToCounters(bool isDown, float bytes, float overhead, std::uint32_t second) {
    std::lock_guard<std::mutex> guard(counterLock);
    if (second != 0 && passedSecond >= 0) {
        if (std::int64_t{second} <= passedSecond) {
            return; // its pass has been: shown now it would be a burst that never happened
        }
        if (std::int64_t{second} > passedSecond + 1) {
            (isDown ? ahead.downBytes : ahead.upBytes) += bytes;
            (isDown ? ahead.downOverhead : ahead.upOverhead) += overhead;
            return;
        }
    }
    if (isDown) {
        downBytes += bytes;
        downOverhead += overhead;
    } else {
        upBytes += bytes;
        upOverhead += overhead;
    }
}

void RateMeter::RunPass() {
    float down = 0.0f;
    float up = 0.0f;
    float downHeaders = 0.0f;
    float upHeaders = 0.0f;
    {
        std::lock_guard<std::mutex> guard(counterLock);
        // A frame of the second this pass counts that is accounted after it is late, and goes
        // to the totals alone; what came ahead of its second is the next pass's.
        passedSecond = interval == 1000 ? RealTimeMs() / 1000 - 1 : -1;
        down = downBytes;
        up = upBytes;
        downHeaders = downOverhead;
        upHeaders = upOverhead;
        downBytes = ahead.downBytes;
        upBytes = ahead.upBytes;
        downOverhead = ahead.downOverhead;
        upOverhead = ahead.upOverhead;
        ahead = {};
    }

    constexpr std::uint32_t n = kRingSlots;
    const std::uint32_t p = ringPos;
    downRing[p] = down;
    upRing[p] = up;
    downOverheadRing[p] = downHeaders;
    upOverheadRing[p] = upHeaders;

    // Newest sample weighs 1, each older one 1/n less; with n = 5 the weights sum to 3.
    float weightSum = 0.0f;
    float avgDown = 0.0f;
    float avgUp = 0.0f;
    float avgDownOverhead = 0.0f;
    float avgUpOverhead = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t slot = (p >= i) ? p - i : p + n - i;
        const float weight = static_cast<float>(n - i) / static_cast<float>(n);
        weightSum += weight;
        avgDown += weight * downRing[slot];
        avgUp += weight * upRing[slot];
        avgDownOverhead += weight * downOverheadRing[slot];
        avgUpOverhead += weight * upOverheadRing[slot];
    }
    avgDown /= weightSum;
    avgUp /= weightSum;
    avgDownOverhead /= weightSum;
    avgUpOverhead /= weightSum;

    if (sink) {
        sink(RateSample{.current = {down, up},
                        .currentOverhead = {downHeaders, upHeaders},
                        .average = {avgDown, avgUp},
                        .averageOverhead = {avgDownOverhead, avgUpOverhead}});
    }

    const bool zeros = down == 0.0f && up == 0.0f && downHeaders == 0.0f && upHeaders == 0.0f &&
                       avgDown == 0.0f && avgUp == 0.0f && avgDownOverhead == 0.0f &&
                       avgUpOverhead == 0.0f;
    zeroPasses = zeros ? zeroPasses + 1 : 0;

    ringPos = (p + 1 == n) ? 0 : p + 1;
}

RateMeter::Counters RateMeter::Pending() const {
    std::lock_guard<std::mutex> guard(counterLock);
    return Counters{.downBytes = downBytes,
                    .upBytes = upBytes,
                    .downOverhead = downOverhead,
                    .upOverhead = upOverhead};
}

std::int64_t RateMeter::UntilNextPass(std::int64_t nowMs, std::int64_t lastPassMs,
                                      std::uint32_t intervalMs) {
    const std::int64_t period = std::max<std::int64_t>(intervalMs, 1);
    const std::int64_t phase = kPassPhaseMs % period;
    const std::int64_t into = ((nowMs - phase) % period + period) % period;
    std::int64_t next = nowMs - into + period;
    if (next - lastPassMs < period / 2) {
        next += period;
    }
    return next - nowMs;
}

void RateMeter::SecondAccounted(std::uint32_t second) {
    accountedSecond.store(second);
    quiet.store(false);
    Nudge();
}

void RateMeter::TrafficAccounted() {
    if (quiet.load(std::memory_order_relaxed) && quiet.exchange(false)) {
        Nudge();
    }
}

bool RateMeter::CountersHoldBytes() {
    std::lock_guard<std::mutex> guard(counterLock);
    return downBytes != 0.0f || upBytes != 0.0f || downOverhead != 0.0f || upOverhead != 0.0f ||
           ahead.downBytes != 0.0f || ahead.upBytes != 0.0f || ahead.downOverhead != 0.0f ||
           ahead.upOverhead != 0.0f;
}

void RateMeter::Run() {
    // Samples are not scaled by the time that really passed: a late or early pass reports its
    // stretch as one interval.
    std::int64_t lastPass = INT64_MIN / 2;
    while (running) {
        if (zeroPasses >= kQuietPasses) {
            // Set before the counters are looked at: bytes added after this look find `quiet`
            // set and wake the thread (TrafficAccounted), bytes added before it are seen here.
            quiet.store(true);
            {
                // Passes stop: what comes next is counted in the first pass, whatever its
                // second, rather than held for a pass that is not coming.
                std::lock_guard<std::mutex> guard(counterLock);
                passedSecond = -1;
            }
            if (!CountersHoldBytes() &&
                !SleepFor(std::chrono::hours(1), [this] { return !quiet.load(); })) {
                break;
            }
            // Traffic, or an hour without any: passes again (and quiet again after as many).
            quiet.store(false);
            zeroPasses = 0;
        }
        const std::int64_t now = RealTimeMs();
        const std::int64_t wait = UntilNextPass(now, lastPass, interval);
        const std::int64_t due = now + wait;
        // Only the word for exactly the second this pass counts brings it forward: one that
        // came late, or from a clock that was set, waits for the pass's time as before.
        const auto accounted = [&] {
            return interval == 1000 && (accountedSecond.load() + 1) * 1000 + kPassPhaseMs == due;
        };
        if (!SleepFor(std::chrono::milliseconds(wait), accounted)) {
            break;
        }
        // The pass stands for the one due at `due`, early or not, so the next is an interval on.
        lastPass = due;
        RunPass();
    }
}
