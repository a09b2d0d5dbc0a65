#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "capture/RateSample.h"
#include "capture/WorkerThread.h"

// The on-screen rates: turns the byte counters that the accounting of the selected profile fills
// (ProfileAccounting) into current and averaged rates, once per interval, on its own thread, and
// hands each pass's RateSample to its sink. All arithmetic is single precision.
class RateMeter final : public WorkerThread {
  public:
    static constexpr std::uint32_t kRingSlots = 5;

    // `sink` gets every pass's sample on the meter's thread; none measures without telling.
    explicit RateMeter(RateSink sink = {});
    // Stops the thread before the members it uses go away.
    ~RateMeter() override;

    // One pass without the sleep: copy and reset the counters, enter the samples in the rings,
    // average, hand the sample to the sink, advance the ring. The thread calls it once per
    // interval; tests call it directly.
    void RunPass();

    // Adds one packet's bytes and assumed header bytes to the download or upload counters,
    // under the counter lock taken once. `second`: the frames' second of arrival (whole
    // seconds of the real-time clock; 0 when not known), so that at the 1000-ms interval they
    // are shown in the pass that counts their second: nowhere when that pass has been (a
    // stalled or restarted capture hands its backlog over at once, and shown now it would
    // inflate the current second), in the pass after next when they are of a later second than
    // the next pass counts.
    void AddToCounters(bool isDown, float bytes, float overhead, std::uint32_t second = 0);

    // What the counters hold for the next pass (bytes not yet taken by one), read under the
    // counter lock. In bytes; the overheads are the assumed header bytes.
    struct Counters {
        float downBytes = 0.0f;
        float upBytes = 0.0f;
        float downOverhead = 0.0f;
        float upOverhead = 0.0f;
    };
    Counters Pending() const;

    // Set before the thread starts (tests set them between passes they run themselves).
    void SetSink(RateSink newSink) { sink = std::move(newSink); }
    void SetInterval(std::uint32_t milliseconds) { interval = milliseconds; }

    // Time between passes, in milliseconds (SetInterval; 1000 unless set). The passes fall
    // kPassPhaseMs into each interval of the real-time clock (counted from the epoch), so that
    // at the 1000-ms interval each pass follows the capture process's writing of the second
    // that has just ended (CaptureRecord::kFlushPhaseMs) and counts that second whole; the
    // capture's word that the second is written (SecondAccounted) brings the pass forward.
    static constexpr std::int64_t kPassPhaseMs = 700;
    // Milliseconds from `nowMs` (real-time clock) to the next pass of an `intervalMs` meter
    // whose last pass was due at `lastPassMs`: the next point kPassPhaseMs into an interval,
    // and never within half an interval of the last pass (a sleep may end a little early).
    static std::int64_t UntilNextPass(std::int64_t nowMs, std::int64_t lastPassMs,
                                      std::uint32_t intervalMs);
    // The capture's word that every frame of `second` (whole seconds of the real-time clock)
    // has been accounted: at the 1000-ms interval the pass that counts that second (due
    // kPassPhaseMs into the next one) runs at once instead of waiting for its time; a word
    // for any other second changes nothing. Any thread.
    void SecondAccounted(std::uint32_t second);
    // Frames were accounted: a meter that has gone quiet (kQuietPasses) passes again on its
    // schedule. Cheap when it is not quiet; call it once per batch of frames. Any thread.
    void TrafficAccounted();
    // Passes in a row that deliver nothing but zeros after which the thread stops passing until
    // traffic is accounted: more than the longest graph history (60 samples), so every sample
    // shown has scrolled out and further passes would change nothing anyone sees. An idle
    // network then costs no wake-up a second.
    static constexpr std::uint32_t kQuietPasses = 64;

  protected:
    // Sleeps until the next pass (UntilNextPass) or the word that its second is accounted
    // (SecondAccounted), then runs it, until Join; a stop during the sleep delivers nothing.
    // After kQuietPasses passes of zeros it sleeps until TrafficAccounted or SecondAccounted.
    void Run() override;

  private:
    RateSink sink;
    std::uint32_t interval = 1000;

    // Guards the counters (downBytes, upBytes, downOverhead, upOverhead), `ahead` and
    // `passedSecond`; held only for one addition or for the copy-and-reset of a pass. Lock
    // order: the profile lock first (ProfileAccounting adds under it), then this one.
    mutable std::mutex counterLock;
    float downBytes = 0.0f;    // download bytes since the last pass
    float upBytes = 0.0f;      // upload bytes since the last pass
    float downOverhead = 0.0f; // assumed download header bytes since the last pass
    float upOverhead = 0.0f;   // assumed upload header bytes since the last pass
    // One sample per interval, in bytes; meter thread (or RunPass's caller) only.
    std::array<float, kRingSlots> downRing{};
    std::array<float, kRingSlots> upRing{};
    std::array<float, kRingSlots> downOverheadRing{};
    std::array<float, kRingSlots> upOverheadRing{};
    // Slot the next pass writes, below kRingSlots.
    std::uint32_t ringPos = 0;

    // The second the last pass at the 1000-ms interval counted (the one before the pass's
    // own); -1 before, at other intervals and while passes have stopped (quiet). Under
    // counterLock.
    std::int64_t passedSecond = -1;
    // Bytes of frames whose second comes after the one the next pass counts; they become the
    // counters at that pass. Under counterLock.
    Counters ahead;
    // The last second named by SecondAccounted; -1 before.
    std::atomic<std::int64_t> accountedSecond = -1;
    // Set by the thread while it sleeps for want of traffic; cleared by whoever accounts some.
    std::atomic<bool> quiet = false;
    // Passes in a row that delivered only zeros; meter thread (or RunPass's caller) only.
    std::uint32_t zeroPasses = 0;
    // Whether the counters hold bytes not yet taken by a pass.
    bool CountersHoldBytes();
};
