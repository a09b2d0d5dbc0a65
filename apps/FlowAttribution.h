#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/AppIdentifier.h"
#include "apps/FlowResolver.h"
#include "apptotals/AppDayRow.h"
#include "capture/AttributionSink.h"
#include "capture/FlowKey.h"
#include "storage/CalendarDay.h"

// Splits what each profile counts by application: a fixed-size flow table maps each flow to the
// application that holds its local socket, and per-profile, per-day, per-application byte counts
// add up exactly to the profiles' day totals (the same integer bytes on the same days), with
// "unattributed" for what no application could be named for.
//
// Threads and locks. Count (the per-packet path), PrepareSave and Stats run under the lock that
// the caller already holds for the profiles (ProfileAccounting calls Count under the profile
// lock), so they need no lock of their own: the flow table, the pending flows and the counts
// belong to whoever holds that lock. A flow not seen before is queued, through a bounded
// single-producer ring, to the lookup thread this object owns (started by the constructor,
// stopped and joined by the destructor), which asks the resolver and hands the application
// back through a second ring; the answers are applied by the next Count or PrepareSave. The
// per-packet path allocates nothing, takes no lock, never waits for a lookup and never blocks:
// when the queue is full the flow is counted as unattributed (and said so in Stats).
//
// Bytes of a flow counted while its lookup runs are kept on the flow (per profile and day) and
// move to its application when the answer is applied, or to "unattributed" when the socket was
// gone; so every byte counted lands in exactly one application's count.
//
// Memory is fixed at construction by Limits (the defaults: about 2 MB), apart from the names
// of the applications known (at most Limits::applications of them).
class FlowAttribution final : public AttributionSink {
  public:
    struct Limits {
        // Flow table slots (rounded up to a power of two); at most three quarters are used, the
        // least recently used flow (by a clock sweep) making way for a new one.
        std::size_t flows = 16384;
        // Flows whose lookup may be outstanding at once (queued, running or answered).
        std::size_t lookups = 1024;
        // (profile, day, application) counts kept between two saves (rounded up to a power of
        // two; at most three quarters used for applications, the rest for unattributed).
        std::size_t counts = 16384;
        // Applications named at most; further ones count as unattributed.
        std::size_t applications = 4096;
    };

    struct Stats {
        std::uint64_t lookups = 0;        // flows handed to the lookup thread
        std::uint64_t answered = 0;       // lookups whose answer was applied
        std::uint64_t socketGone = 0;     // answers that named no application
        std::uint64_t queueFull = 0;      // new flows counted unattributed: no room to look up
        std::uint64_t evicted = 0;        // flows dropped from the table to make room
        std::uint64_t pendingSpilled = 0; // bytes of a pending flow past its kept cells
        std::uint64_t countsFull = 0;     // bytes with no count to go to (not in any row)
        std::size_t flows = 0;            // flows in the table now
        std::size_t applications = 0;     // applications named so far
    };

    static constexpr const char* kUnattributedId = "unattributed";

    // `resolver` is used on the lookup thread only.
    explicit FlowAttribution(std::unique_ptr<FlowResolver> resolver);
    FlowAttribution(std::unique_ptr<FlowResolver> resolver, Limits limits);
    ~FlowAttribution() override;
    FlowAttribution(const FlowAttribution&) = delete;
    FlowAttribution& operator=(const FlowAttribution&) = delete;

    // The per-packet path (see AttributionSink). Under the caller's lock.
    void Count(std::size_t profile, const FlowKey& flow, std::uint32_t bytes, bool isDown,
               CalendarDay day) override;

    // Under the caller's lock: moves every count made since the last call (of flows resolved by
    // now; bytes of flows still being looked up come in a later call) into the batch to save,
    // adding them to rows a failed save left there, and returns the batch: rows of profiles
    // named by position in `profileNames` (as the profile list stood while they were counted;
    // counts of positions past its end stay for a later call). Valid until the next call of
    // PrepareSave or SaveFinished. Allocates (it is not on the per-packet path).
    std::span<const AppDayRow> PrepareSave(std::span<const std::string> profileNames);
    // After AppTotalsStore::Save of that batch: `saved` drops it; otherwise it stays and the
    // next PrepareSave adds to it, so nothing is lost and nothing saved twice. Any thread that
    // also makes the PrepareSave calls; needs no lock.
    void SaveFinished(bool saved);

    // Waits (without any lock held by the caller, which the answers do not need) until every
    // lookup queued so far has been answered, or `timeoutMs` passed; true if they all were.
    // For a final save and for tests: the answers are applied by the next Count or PrepareSave.
    bool WaitForLookups(int timeoutMs);

    // Under the caller's lock.
    Stats CurrentStats() const;

    // What is counted but not yet stored, as a value: the rows of the profile at position
    // `profile` (named `profileName`) from `first` to `last` (both included) that a save has
    // not yet written, both those still counted by position and those prepared for a save (or
    // kept by a failed one). Bytes of flows whose lookup still runs are in no row yet. Rows are
    // increments, one per (day, application) at most per source, so the caller adds them up.
    // Under the caller's lock, on the thread that makes the saves (the batch is its). Allocates.
    void UnsavedRows(std::size_t profile, const std::string& profileName, CalendarDay first,
                     CalendarDay last, std::vector<AppDayRow>& rows) const;

    // The per-pass figure of the rates: the profile whose bytes are kept per application
    // between two TakePassBytes (the selected profile; -1 for none). Any thread.
    void SetRateProfile(std::int32_t profile) {
        rateProfile.store(profile, std::memory_order_relaxed);
    }
    struct PassBytes {
        std::uint32_t application = 0; // for Application(); 0 is unattributed
        std::uint64_t down = 0;
        std::uint64_t up = 0;
    };
    // Under the caller's lock: the rate profile's bytes per application since the last call
    // (counted by application, so bytes of a flow still being looked up come when it
    // resolves), and starts the next pass. Replaces `out`, which allocates nothing once it has
    // held as many applications as one pass names.
    void TakePassBytes(std::vector<PassBytes>& out);
    // The application of an index that TakePassBytes gave. Any thread.
    AppIdentifier::Identity Application(std::uint32_t index) const;

  private:
    // The application of a flow: an index into `applications`; 0 is unattributed.
    static constexpr std::uint32_t kUnattributed = 0;
    static constexpr std::uint32_t kNone = UINT32_MAX;
    // Bytes of one pending flow are kept per (profile, day) in at most this many cells.
    static constexpr std::size_t kPendingCells = 4;

    enum class FlowState : std::uint8_t { Empty, Pending, Known };
    struct Flow {
        FlowKey key;
        std::uint32_t hash = 0;        // low bits of key.Hash(): the home slot
        std::uint32_t application = 0; // when Known
        std::uint32_t pending = kNone; // the pending entry when Pending
        FlowState state = FlowState::Empty;
        bool referenced = false; // used since the clock hand last passed
    };
    struct PendingCell {
        std::uint32_t profile = 0;
        std::int32_t day = 0; // PackDay
        std::uint64_t down = 0;
        std::uint64_t up = 0;
    };
    struct Pending {
        FlowKey key;
        std::array<PendingCell, kPendingCells> cells{};
        std::uint32_t used = 0; // cells in use
        std::uint32_t nextFree = kNone;
    };
    struct CountCell {
        std::uint32_t profile = 0;
        std::int32_t day = 0; // PackDay; 0 marks an empty cell (no real day packs to 0)
        std::uint32_t application = 0;
        std::uint64_t down = 0;
        std::uint64_t up = 0;
    };
    struct Request {
        FlowKey key;
        std::uint32_t pending = 0;
    };
    struct Answer {
        std::uint32_t pending = 0;
        std::uint32_t application = 0;
    };

    static std::int32_t PackDay(CalendarDay day) {
        return (day.year << 9) | (day.month << 5) | day.day;
    }
    static CalendarDay UnpackDay(std::int32_t packed) {
        return {packed >> 9, (packed >> 5) & 0x0F, packed & 0x1F};
    }

    void ApplyAnswers();
    void AddCount(std::uint32_t profile, std::int32_t day, std::uint32_t application,
                  std::uint64_t bytes, bool isDown);
    void AddPending(Pending& entry, std::uint32_t profile, std::int32_t day, std::uint32_t bytes,
                    bool isDown);
    // The slot of `key` (hash `hash`) in the flow table, or kNone.
    std::uint32_t FindFlow(const FlowKey& key, std::uint32_t hash) const;
    // Makes room for one more flow when the table is at its limit.
    void EvictOne();
    void RemoveAt(std::size_t slot);
    // The per-pass figure of the rate profile; allocates nothing.
    void AddRate(std::uint32_t profile, std::uint32_t application, std::uint64_t bytes,
                 bool isDown) {
        if (bytes == 0 ||
            static_cast<std::int32_t>(profile) != rateProfile.load(std::memory_order_relaxed)) {
            return;
        }
        std::array<std::uint64_t, 2>& pass = passBytes[application];
        if (pass[0] == 0 && pass[1] == 0) {
            passTouched.push_back(application); // capacity for every application: no allocation
        }
        pass[isDown ? 0 : 1] += bytes;
    }
    void LookupLoop();
    std::uint32_t ApplicationOf(const AppIdentifier::Identity& identity);

    std::unique_ptr<FlowResolver> resolver;

    // Owned by the holder of the caller's lock.
    std::vector<Flow> flows;
    std::size_t flowMask = 0;
    std::size_t flowLimit = 0;
    std::size_t flowCount = 0;
    std::size_t clockHand = 0;
    std::vector<Pending> pendings;
    std::uint32_t freePending = kNone;
    std::vector<CountCell> counts;
    std::size_t countMask = 0;
    std::size_t countLimit = 0;
    std::vector<std::uint32_t> usedCounts; // the cells in use, in order of first use
    // The flow of the last Count and its slot: the profiles that count one datagram, and the
    // datagrams of one busy flow, find it without hashing. Invalid once a flow moves (eviction).
    FlowKey lastFlow;
    std::uint32_t lastSlot = kNone;
    // Per profile (the first kCellMemo), the count cell it last added to; checked against the
    // cell's own key before use, so a cell cleared or reused since is never mistaken.
    static constexpr std::size_t kCellMemo = 16;
    std::array<std::uint32_t, kCellMemo> lastCell{};
    Stats stats;

    // The rate profile's bytes (down, up) per application index since the last TakePassBytes,
    // and the indices with any, in order of first use; both sized for every application.
    std::atomic<std::int32_t> rateProfile{-1};
    std::vector<std::array<std::uint64_t, 2>> passBytes;
    std::vector<std::uint32_t> passTouched;

    // The batch of the save in progress or of a failed one: the saver's alone.
    std::vector<AppDayRow> batch;

    // Single-producer rings: requests (the lock holder -> the lookup thread) and answers (the
    // lookup thread -> the lock holder). Indices grow without bound and wrap in 32 bits.
    std::vector<Request> requests;
    std::vector<Answer> answers;
    std::uint32_t ringMask = 0;
    std::atomic<std::uint32_t> requestHead{0}; // next to write (producer)
    std::atomic<std::uint32_t> requestTail{0}; // next to read (lookup thread)
    std::atomic<std::uint32_t> answerHead{0};  // next to write (lookup thread)
    std::atomic<std::uint32_t> answerTail{0};  // next to read (lock holder)
    std::atomic<std::uint32_t> wake{0};        // bumped to wake the lookup thread
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> queued{0};   // lookups queued (producer)
    std::atomic<std::uint64_t> finished{0}; // answers written (lookup thread)

    // The applications named so far: written by the lookup thread, read by PrepareSave.
    mutable std::mutex applicationsLock;
    std::vector<AppIdentifier::Identity> applications;
    std::unordered_map<std::string, std::uint32_t> applicationIds; // lookup thread only
    std::size_t applicationLimit = 0;

    std::thread lookupThread; // declared last: started after, and joined before, the rest
};
