#pragma once

#include <cstdint>

#include "capturer/RecordBatch.h"
#include "capturer/RecordCoalescer.h"
#include "packets/CaptureRecord.h"

// When the capture program hands its records over: the gathered records and the batch are
// written at the latest CaptureRecord::kHoldMs after they began to wait, and at each second's
// flush point (CaptureRecord::kFlushPhaseMs after that second ends), followed by a second-end
// record when frame records were written since the last one; an alive record goes out after
// CaptureRecord::kAliveIntervalMs without a write. It also says how long the loop may wait for
// the ring so that none of these comes late.
//
// Takes every clock reading as an argument: monotonic milliseconds (CLOCK_MONOTONIC) for the
// waits, real-time milliseconds (CLOCK_REALTIME, the ring's frame time) for the seconds, so
// that it makes no system call of its own. Borrows the coalescer and the batch, which must
// outlive it; the batch is the coalescer's sink.
class HandOverSchedule final {
  public:
    HandOverSchedule(RecordCoalescer& gathered, RecordBatch& batch, std::int64_t monotonicMs);

    // The longest wait for the ring (ms; -1: no limit). `statisticsUnread`: frames arrived
    // since the kernel's counters were last read, which are read once a second while frames
    // arrive.
    int WaitMs(std::int64_t monotonicMs, std::int64_t realTimeMs, bool statisticsUnread) const;
    // After a wake-up's frames were added: what is gathered leaves when its time is up or a
    // flush point has passed, and a passed flush point is followed by its second-end record.
    void AfterFrames(std::int64_t monotonicMs, std::int64_t realTimeMs);
    // The alive record when due, and the batch's write unless gathered records still wait.
    void Write(std::int64_t monotonicMs);

    // The program asked for the end: the ring hands over its last block within its time-out.
    void RequestFinish(std::int64_t monotonicMs);
    // Whether the ring has had the time to hand over every frame since RequestFinish.
    bool FinishDue(std::int64_t monotonicMs) const;
    // Writes everything gathered and held, whatever its second.
    void WriteAll();

    // The last second whose flush point has been handled: every frame of it and before has
    // been written or waits in the batch.
    std::uint32_t Ended() const { return ended; }

    // The last second whose records are due at real time `realTimeMs`: its flush point has
    // passed.
    static std::uint32_t DueThrough(std::int64_t realTimeMs);
    // Milliseconds from `realTimeMs` to the next flush point.
    static int UntilFlushPoint(std::int64_t realTimeMs);

  private:
    RecordCoalescer& gathered;
    RecordBatch& batch;
    std::uint32_t ended = 0;
    // When the coalescer or the batch began to hold the frame records they hold now
    // (monotonic ms; -1 while they hold none).
    std::int64_t heldSinceMs = -1;
    // When records were last written (monotonic ms).
    std::int64_t lastWriteMs;
    // Once the end was asked for: when the ring has handed over its last block (monotonic
    // ms; -1 before).
    std::int64_t finishAtMs = -1;
};
