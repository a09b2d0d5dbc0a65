#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "capture/AddressMonitor.h"
#include "capture/HostShare.h"
#include "capture/RateSample.h"
#include "capture/WorkerThread.h"
#include "packets/WireSegments.h"

class ProfileStore;

// Turns the byte counters filled by the capture's accounting into current and averaged rates, once
// per `interval`, on its own thread. All arithmetic is single precision.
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

    // Accounting of one captured IPv4 frame that stands for `segments.Count()` wire datagrams
    // (a GRO/TSO super-packet, or one plain datagram), in one step: the profile lock is taken
    // once, each profile is tested once per kind of segment (first, middle, last: at most three
    // tests, since the middle ones are alike), and every matching profile gets the bytes of all
    // its matching wire datagrams in today's day totals at once; the one at `selectedProfile`
    // also feeds the counters with them and an assumed header overhead per datagram (40 bytes
    // when it is longer than 40 and passes the TCP header test, otherwise 28), as a download
    // when the destination is the profile's address. Totals equal those of accounting each wire
    // datagram as a frame of its own.
    //
    // Only profiles whose `ip` is one of `owners` count anything: the host-order addresses of
    // the host that the datagram belongs to (its source, its destination, or for a received
    // broadcast or multicast the addresses of the device it arrived on). So a profile counts
    // only its own address's traffic, a profile bound to an absent address counts nothing, and
    // a datagram between two local addresses counts once for the profiles of each.
    // `repeat`: how many such frames in a row (same addresses, ports, length and layout; at
    // most kMaxRepeat), accounted at once. The profiles bound to every address count them by
    // `whole` alone. Allocates nothing.
    // `second`: the frames' second of arrival (whole seconds of the real-time clock; 0 for
    // now): they are booked on its local day, and shown in the rate of that second
    // (AddToCounters).
    void AccountSegments(const WireSegments& segments, std::span<const std::uint32_t> owners,
                         std::uint32_t repeat = 1, HostShare whole = {}, std::uint32_t second = 0);
    // The same for IPv4 wire datagrams that all account alike, given by their totals: `head`,
    // the headers they share (the first 40 bytes are read; the TCP layout test holds), every
    // one of them longer than 40 bytes; `wireBytes` and `wireDatagrams` over all of them. Each
    // profile is tested once. Totals equal those of AccountSegments over the frames they came
    // from. Allocates nothing.
    void AccountTotals(std::span<const std::uint8_t> head, std::uint32_t wireBytes,
                       std::uint32_t wireDatagrams, std::span<const std::uint32_t> owners,
                       HostShare whole = {}, std::uint32_t second = 0);
    // The IPv6 counterpart of AccountSegments, for one captured IPv6 frame (`head`: its captured
    // bytes from the IPv6 header on) that belongs to the interface `owner` (an interface index:
    // one that holds its source or destination, or the one a multicast crossed).
    //
    // When `owner` holds an IPv4 address (one of `present`), the profiles bound to the IPv4
    // addresses of `owner` may count it, and no other profile; its direction is a download when
    // the destination is one of `owner`'s IPv6 addresses (`local6`). When it holds none (an
    // IPv6-only network, which no profile can be bound to), the first profile named "Default"
    // alone may count it, whatever its `ip`, with the direction by the same rule. The profiles
    // bound to every address count it by `whole` alone, whatever `owner` (the caller passes it
    // with one interface of the datagram only). The filters test the far end
    // (MatchesIpv6Packet).
    //
    // Assumed header overhead per wire datagram: the fixed IPv6 header (40) plus 20 for TCP, or
    // plus 8 for anything else. One lock, one match per profile (every wire datagram of a
    // super-packet has the same addresses and ports). Allocates nothing.
    void AccountIpv6(const WireSegments& segments, std::span<const std::uint8_t> head,
                     std::span<const AddressMonitor::Address> present,
                     std::span<const AddressMonitor::Address6> local6, std::int32_t owner,
                     std::uint32_t repeat = 1, HostShare whole = {}, std::uint32_t second = 0);

    // Keeps repeat x the largest frame (64 KiB plus repeated headers) within a day cell's
    // 32-bit addition.
    static constexpr std::uint32_t kMaxRepeat = 1024;

    RateSink sink;
    // The owner's profile list, borrowed; its lock is taken before `counterLock`.
    ProfileStore* profiles = nullptr;
    // Position in `profiles` of the profile whose packets feed the counters; written by the
    // UI thread at any time.
    std::atomic<std::int32_t> selectedProfile = 0;

    // Guards downBytes, upBytes, downOverhead, upOverhead, `ahead` and `passedSecond` (held
    // only for one addition or for the copy-and-reset of a pass). Lock order: the profile lock
    // first, then this one.
    std::mutex counterLock;
    float downBytes = 0.0f; // download bytes since the last pass
    float upBytes = 0.0f;   // upload bytes since the last pass
    // The averages hold values only during a pass; 0 between passes. Meter thread only.
    float avgDown = 0.0f;
    float avgUp = 0.0f;
    float downOverhead = 0.0f; // assumed download header bytes since the last pass
    float upOverhead = 0.0f;   // assumed upload header bytes since the last pass
    float avgDownOverhead = 0.0f;
    float avgUpOverhead = 0.0f;
    // One sample per interval, in bytes; meter thread only.
    std::array<float, kRingSlots> downRing{};
    std::array<float, kRingSlots> upRing{};
    std::array<float, kRingSlots> downOverheadRing{};
    std::array<float, kRingSlots> upOverheadRing{};
    // Slot the next pass writes.
    std::uint32_t ringPos = 0;
    // Slots in use, 1 to kRingSlots.
    std::uint32_t ringLength = kRingSlots;
    // Time between passes, in milliseconds; set before the thread starts. The passes fall
    // kPassPhaseMs into each interval of the real-time clock (counted from the epoch), so that
    // at the 1000-ms interval each pass follows the capture process's writing of the second
    // that has just ended (CaptureRecord::kFlushPhaseMs) and counts that second whole; the
    // capture's word that the second is written (SecondAccounted) brings the pass forward.
    std::uint32_t interval = 1000;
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
    // The second the last pass at the 1000-ms interval counted (the one before the pass's
    // own); -1 before, at other intervals and while passes have stopped (quiet). Under
    // counterLock.
    std::int64_t passedSecond = -1;
    // Bytes of frames whose second comes after the one the next pass counts; they become the
    // counters at that pass. Under counterLock.
    struct Counters {
        float downBytes = 0.0f;
        float upBytes = 0.0f;
        float downOverhead = 0.0f;
        float upOverhead = 0.0f;
    };
    Counters ahead;
    // The last second named by SecondAccounted; -1 before.
    std::atomic<std::int64_t> accountedSecond = -1;
    // Set by the thread while it sleeps for want of traffic; cleared by whoever accounts some.
    std::atomic<bool> quiet = false;
    // Passes in a row that delivered only zeros; meter thread (or RunPass's caller) only.
    std::uint32_t zeroPasses = 0;
    // Whether the counters hold bytes not yet taken by a pass.
    bool CountersHoldBytes();
    // What the matcher and the overhead test read of a datagram: its first 40 bytes.
    static constexpr std::size_t kMatchRead = 40;
    // Wire datagrams that match alike, built before the profile lock is taken: the bytes and
    // length the match sees, and what all of them add to a profile that matches.
    struct DatagramKind {
        std::array<std::uint8_t, kMatchRead> bytes{};
        std::int32_t length = 0;
        std::int64_t totalBytes = 0;
        float totalOverhead = 0.0f;
        // Matches exactly when the first kind does: the same addresses and ports, and a
        // length past every threshold of the match (so all segments of a TCP super-packet).
        bool likeFirst = false;
    };
    // Under the profile lock: each profile whose `ip` is one of `owners` (or that is bound to
    // every address, when `whole` counts) is tested once per kind (kinds like the first take its
    // answer) and gets the totals of the kinds it matches, with the direction of the last one
    // it was tested on.
    void AccountKinds(std::span<const DatagramKind> kinds, std::span<const std::uint32_t> owners,
                      HostShare whole, std::uint32_t second);
};
