#include "capturer/HandOverSchedule.h"

#include <algorithm>

#include "capturer/CaptureSocket.h"

namespace {

// The shorter of a wait so far (-1: none yet) and `limitMs`, which is held to 0..60 s.
int WaitAtMost(int timeoutMs, std::int64_t limitMs) {
    const int limit = static_cast<int>(std::clamp<std::int64_t>(limitMs, 0, 60000));
    return timeoutMs < 0 ? limit : std::min(timeoutMs, limit);
}

} // namespace

HandOverSchedule::HandOverSchedule(RecordCoalescer& coalescer, RecordBatch& records,
                                   std::int64_t monotonicMs)
    : gathered(coalescer), batch(records), lastWriteMs(monotonicMs) {}

std::uint32_t HandOverSchedule::DueThrough(std::int64_t realTimeMs) {
    const std::int64_t second = realTimeMs / 1000;
    return static_cast<std::uint32_t>(
        realTimeMs % 1000 >= CaptureRecord::kFlushPhaseMs ? second - 1 : second - 2);
}

int HandOverSchedule::UntilFlushPoint(std::int64_t realTimeMs) {
    const std::int64_t into = realTimeMs % 1000;
    return static_cast<int>(into < CaptureRecord::kFlushPhaseMs
                                ? CaptureRecord::kFlushPhaseMs - into
                                : 1000 - into + CaptureRecord::kFlushPhaseMs);
}

int HandOverSchedule::WaitMs(std::int64_t monotonicMs, std::int64_t realTimeMs,
                             bool statisticsUnread) const {
    // Gathered records wait at most kHoldMs, and a written second waits for its flush point's
    // second-end record; otherwise the ring alone wakes the program.
    int timeoutMs = statisticsUnread ? 1000 : -1;
    if (heldSinceMs >= 0) {
        timeoutMs = WaitAtMost(timeoutMs, heldSinceMs + CaptureRecord::kHoldMs - monotonicMs);
    }
    if (heldSinceMs >= 0 || batch.FramesSinceEnd()) {
        timeoutMs = WaitAtMost(timeoutMs, UntilFlushPoint(realTimeMs));
    }
    if (finishAtMs >= 0) {
        timeoutMs = WaitAtMost(timeoutMs, finishAtMs - monotonicMs);
    }
    return WaitAtMost(timeoutMs, lastWriteMs + CaptureRecord::kAliveIntervalMs - monotonicMs);
}

void HandOverSchedule::AfterFrames(std::int64_t monotonicMs, std::int64_t realTimeMs) {
    // Records that left the coalescer (a kind full, or pushed out by others) wait in the batch
    // with it: in a flood a wake-up per ring block would otherwise be a write, and a wake-up
    // of the windows' process, each.
    if (heldSinceMs < 0 && (gathered.Holding() || !batch.Empty())) {
        heldSinceMs = monotonicMs;
    }
    // Every frame of `due` has been handed over by the ring: what is gathered leaves, and the
    // second-end record says so, so that the rate meter need not wait for its pass.
    const std::uint32_t due = DueThrough(realTimeMs);
    if (heldSinceMs >= 0 && (due != ended || monotonicMs - heldSinceMs >= CaptureRecord::kHoldMs)) {
        gathered.Flush();
        heldSinceMs = -1;
    }
    if (due != ended) {
        if (batch.FramesSinceEnd()) {
            CaptureRecord end;
            end.kind = CaptureRecord::Kind::SecondEnd;
            end.length = due;
            batch.Take(end);
        }
        ended = due;
    }
}

void HandOverSchedule::Write(std::int64_t monotonicMs) {
    if (heldSinceMs >= 0) {
        return;
    }
    if (batch.Empty() && monotonicMs - lastWriteMs >= CaptureRecord::kAliveIntervalMs) {
        // Nothing is gathered: every frame of `ended` and before has been written.
        CaptureRecord alive;
        alive.kind = CaptureRecord::Kind::Alive;
        alive.second = ended;
        batch.Take(alive);
    }
    if (!batch.Empty()) {
        lastWriteMs = monotonicMs;
    }
    batch.Write();
}

void HandOverSchedule::RequestFinish(std::int64_t monotonicMs) {
    if (finishAtMs < 0) {
        finishAtMs = monotonicMs + CaptureSocket::kBlockTimeoutMs + 50;
    }
}

bool HandOverSchedule::FinishDue(std::int64_t monotonicMs) const {
    return finishAtMs >= 0 && monotonicMs >= finishAtMs;
}

void HandOverSchedule::WriteAll() {
    gathered.Flush();
    batch.Write();
}
