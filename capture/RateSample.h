#pragma once

#include <functional>

#include "capture/RateKind.h"

// A download and upload figure of one kind, in bytes per meter interval (bytes per second at
// the 1000-ms interval).
struct RatePair {
    float down = 0.0f;
    float up = 0.0f;
    bool operator==(const RatePair&) const = default;
};

// Everything one pass of the rate meter measured, handed over whole so that a view wakes once
// per pass and never sees half a pass.
struct RateSample {
    RatePair current;         // this interval's bytes
    RatePair currentOverhead; // this interval's assumed header bytes
    RatePair average;         // weighted average of the last intervals
    RatePair averageOverhead; // the same of the assumed header bytes

    const RatePair& Of(RateKind kind) const {
        switch (kind) {
        case RateKind::Current:
            return current;
        case RateKind::Average:
            return average;
        case RateKind::CurrentOverhead:
            return currentOverhead;
        case RateKind::AverageOverhead:
            break;
        }
        return averageOverhead;
    }
};

// Receives each pass's sample on the meter's thread; it must not block on the window's thread.
using RateSink = std::function<void(const RateSample& sample)>;
