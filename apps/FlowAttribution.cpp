/*
 * Counts bytes per profile, day and application while the slow question of which application owns
 * a flow is answered on a second thread. Count looks the flow up in an open-addressed table; a new
 * flow gets a pending entry that gathers its bytes, and a request goes through a ring to
 * LookupLoop. The answers come back through a second ring, and ApplyAnswers, run by the caller's
 * side, moves the gathered bytes to the application found. PrepareSave folds the counts into a
 * batch that stays until SaveFinished reports success. The caller's lock guards the tables,
 * applicationsLock the list of identities.
 */
#include "apps/FlowAttribution.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <tuple>

namespace {

// Table sizes are powers of two so that `& (size - 1)` can stand for the modulo: 100 becomes 128,
// and anything below 8 becomes 8.
std::size_t PowerOfTwo(std::size_t atLeast) {
    return std::bit_ceil(std::max<std::size_t>(atLeast, 8));
}

// The index is taken from the low bits only, so the shifts fold the high bits, where the profile
// sits, down into them.
std::uint64_t CountHash(std::uint32_t profile, std::int32_t day, std::uint32_t application) {
    std::uint64_t value = (std::uint64_t{profile} << 32) ^ static_cast<std::uint32_t>(day);
    value ^= std::uint64_t{application} * 0x9E3779B97F4A7C15ULL;
    value ^= value >> 31;
    value *= 0xBF58476D1CE4E5B9ULL;
    return value ^ (value >> 29);
}

// Counters with one writer, read under the same lock: no locked instruction needed.
void Bump(std::uint64_t& counter, std::uint64_t by = 1) {
    counter += by;
}

} // namespace

FlowAttribution::FlowAttribution(std::unique_ptr<FlowResolver> resolver)
    : FlowAttribution(std::move(resolver), Limits{}) {}

FlowAttribution::FlowAttribution(std::unique_ptr<FlowResolver> resolverIn, Limits limits)
    : resolver(std::move(resolverIn)) {
    const std::size_t flowSlots = PowerOfTwo(limits.flows);
    flows.resize(flowSlots);
    flowMask = flowSlots - 1;
    const std::size_t lookups = std::max<std::size_t>(limits.lookups, 1);
    // Pending flows are never evicted, so the table's limit leaves room past all of them.
    flowLimit = std::max(flowSlots * 3 / 4, std::min(flowSlots - 1, lookups + 1));
    pendings.resize(lookups);
    // Chains all entries into a free list by index: 0 leads to 1 and so on, and the last holds
    // kNone.
    for (std::size_t i = 0; i < lookups; ++i) {
        pendings[i].nextFree = i + 1 < lookups ? static_cast<std::uint32_t>(i + 1) : kNone;
    }
    freePending = 0;
    // Each request in flight holds a pending entry, so a ring with at least as many places as
    // there are entries cannot overflow. That is why Count and LookupLoop write without testing
    // for a full ring.
    const std::size_t ring = PowerOfTwo(lookups);
    requests.resize(ring);
    answers.resize(ring);
    ringMask = static_cast<std::uint32_t>(ring - 1);
    const std::size_t countSlots = PowerOfTwo(limits.counts);
    counts.resize(countSlots);
    countMask = countSlots - 1;
    // With 1024 slots, 768 cells may be taken by any application; the rest are left for
    // unattributed bytes.
    countLimit = countSlots * 3 / 4;
    // Reserved in full, so that push_back on the per-packet path does not allocate.
    usedCounts.reserve(countSlots);
    // One more than the limit asked for, as the first entry is the default identity and no real
    // application.
    applicationLimit = std::max<std::size_t>(limits.applications, 1) + 1;
    applications.reserve(std::min<std::size_t>(applicationLimit, 256));
    applications.push_back({});
    passBytes.resize(applicationLimit);
    passTouched.reserve(applicationLimit);
    // Started last: the thread uses the rings and the identity list as soon as it runs.
    lookupThread = std::thread([this] { LookupLoop(); });
}

FlowAttribution::~FlowAttribution() {
    // The flag is set before `wake` changes. The loop reads them in the opposite order, so it
    // either sees the flag or finds `wake` changed and does not sleep. The join waits for a lookup
    // in progress; requests still queued are dropped.
    stopping.store(true);
    wake.fetch_add(1);
    wake.notify_one();
    lookupThread.join();
}

// ---- the per-packet path (under the caller's lock) ----------------------------------------

void FlowAttribution::Count(std::size_t profile, const FlowKey& flow, std::uint32_t bytes,
                            bool isDown, CalendarDay day) {
    // Compares two indices and does the work only when an answer is there. The tail is written by
    // this side alone, so a relaxed read is enough for it.
    if (answerTail.load(std::memory_order_relaxed) != answerHead.load(std::memory_order_acquire)) {
        ApplyAnswers();
    }
    const auto who = static_cast<std::uint32_t>(profile);
    const std::int32_t packed = PackDay(day);
    // Such a flow takes no place in the table; its bytes are settled at once.
    if (!flow.CanLookUp()) {
        AddCount(who, packed, kUnattributed, bytes, isDown);
        AddRate(who, kUnattributed, bytes, isDown);
        return;
    }
    std::uint32_t slot = lastSlot;
    std::uint32_t hash = 0;
    // Packets tend to come in runs of one flow, and a repeat skips both hashing and probing.
    // RemoveAt resets lastSlot because it may move flows. Whenever a flow turns out to be new,
    // this branch has run and `hash` is set.
    if (slot == kNone || !(flow == lastFlow)) {
        hash = static_cast<std::uint32_t>(flow.Hash());
        slot = FindFlow(flow, hash);
    }
    if (slot != kNone) {
        lastFlow = flow;
        lastSlot = slot;
        Flow& known = flows[slot];
        known.referenced = true;
        if (known.state == FlowState::Known) {
            AddCount(who, packed, known.application, bytes, isDown);
            AddRate(who, known.application, bytes, isDown);
        } else {
            // No rate is added yet; ApplyAnswers does that together with the count once the
            // application is known.
            AddPending(pendings[known.pending], who, packed, bytes, isDown);
        }
        return;
    }
    // A new flow: it needs a pending entry (and so a place in the rings) to be looked up.
    if (flowCount >= flowLimit) {
        // Must happen before the search for an empty slot below, since the removal shifts other
        // flows and clears lastSlot.
        EvictOne();
    }
    const std::uint32_t pendingIndex = freePending;
    std::size_t at = hash & flowMask;
    // Ends because flowLimit is below the number of slots, which leaves one empty at least.
    while (flows[at].state != FlowState::Empty) {
        at = (at + 1) & flowMask;
    }
    Flow& fresh = flows[at];
    fresh.key = flow;
    fresh.hash = hash;
    fresh.referenced = true;
    ++flowCount;
    lastFlow = flow;
    lastSlot = static_cast<std::uint32_t>(at);
    // The flow is entered as known, so its later packets stay unattributed without another try
    // until it is evicted.
    if (pendingIndex == kNone) {
        // Every lookup place is taken: counted, but not looked up.
        fresh.state = FlowState::Known;
        fresh.application = kUnattributed;
        Bump(stats.queueFull);
        AddCount(who, packed, kUnattributed, bytes, isDown);
        AddRate(who, kUnattributed, bytes, isDown);
        return;
    }
    Pending& entry = pendings[pendingIndex];
    freePending = entry.nextFree;
    entry.key = flow;
    entry.used = 0;
    fresh.state = FlowState::Pending;
    fresh.pending = pendingIndex;
    AddPending(entry, who, packed, bytes, isDown);
    const std::uint32_t head = requestHead.load(std::memory_order_relaxed);
    // The request is written before the head is released; the lookup thread acquires the head and
    // so sees a complete entry.
    requests[head & ringMask] = {flow, pendingIndex};
    requestHead.store(head + 1, std::memory_order_release);
    // Only this path writes `queued`, so a load and a store do instead of an atomic addition.
    queued.store(queued.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    Bump(stats.lookups);
    // Changed after the head, so a lookup thread about to sleep on the old value notices and reads
    // the head again.
    wake.fetch_add(1, std::memory_order_release);
    wake.notify_one();
}

// Finds or creates the cell by linear probing. A day of 0 marks an empty cell, so packed days must
// never be 0.
void FlowAttribution::AddCount(std::uint32_t profile, std::int32_t day, std::uint32_t application,
                               std::uint64_t bytes, bool isDown) {
    if (bytes == 0) {
        return;
    }
    // Tries the cell this profile used last. The full key is compared, so an index left over from
    // before a table rebuild does no harm.
    if (profile < kCellMemo) {
        CountCell& last = counts[lastCell[profile]];
        if (last.day == day && last.profile == profile && last.application == application) {
            (isDown ? last.down : last.up) += bytes;
            return;
        }
    }
    // Past the limit only unattributed counts may take a new cell, so that they always find one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::size_t at = CountHash(profile, day, application) & countMask;
        for (std::size_t probes = 0; probes <= countMask; ++probes, at = (at + 1) & countMask) {
            CountCell& cell = counts[at];
            if (cell.day == 0) {
                // Leaves the probe loop, and the second attempt looks for the unattributed cell of
                // the same profile and day. Bytes for a cell that already exists never get here
                // and keep their application.
                if (usedCounts.size() >= countLimit && application != kUnattributed) {
                    break;
                }
                if (usedCounts.size() >= countMask) { // one cell stays empty to end probes
                    break;
                }
                cell.profile = profile;
                cell.day = day;
                cell.application = application;
                usedCounts.push_back(static_cast<std::uint32_t>(at));
            } else if (cell.profile != profile || cell.day != day ||
                       cell.application != application) {
                continue;
            }
            (isDown ? cell.down : cell.up) += bytes;
            if (profile < kCellMemo) {
                lastCell[profile] = static_cast<std::uint32_t>(at);
            }
            return;
        }
        if (application == kUnattributed) {
            break;
        }
        application = kUnattributed;
    }
    // Neither attempt found room: the bytes are missing from the counts and show up in this
    // statistic only.
    Bump(stats.countsFull, bytes);
}

void FlowAttribution::AddPending(Pending& entry, std::uint32_t profile, std::int32_t day,
                                 std::uint32_t bytes, bool isDown) {
    // One cell per profile and day, because the same flow can be counted for several profiles or
    // run past midnight while its answer is outstanding.
    for (std::uint32_t i = 0; i < entry.used; ++i) {
        PendingCell& cell = entry.cells[i];
        if (cell.profile == profile && cell.day == day) {
            (isDown ? cell.down : cell.up) += bytes;
            return;
        }
    }
    if (entry.used < kPendingCells) {
        PendingCell& cell = entry.cells[entry.used++];
        cell = {profile, day, 0, 0};
        (isDown ? cell.down : cell.up) += bytes;
        return;
    }
    // More profiles or days than a pending flow keeps: exact, though not attributed.
    Bump(stats.pendingSpilled, bytes);
    AddCount(profile, day, kUnattributed, bytes, isDown);
    AddRate(profile, kUnattributed, bytes, isDown);
}

// Drains the answer ring up to the head read at the start; later answers wait for the next call.
// Caller's lock needed, as it changes flows, counts and the free list.
void FlowAttribution::ApplyAnswers() {
    const std::uint32_t head = answerHead.load(std::memory_order_acquire);
    for (std::uint32_t tail = answerTail.load(std::memory_order_relaxed); tail != head; ++tail) {
        const Answer answer = answers[tail & ringMask];
        Pending& entry = pendings[answer.pending];
        const auto hash = static_cast<std::uint32_t>(entry.key.Hash());
        const std::uint32_t slot = FindFlow(entry.key, hash);
        // The flow is changed only if it still refers to this very entry. The gathered bytes are
        // booked below in either case.
        if (slot != kNone && flows[slot].pending == answer.pending) {
            flows[slot].state = FlowState::Known;
            flows[slot].application = answer.application;
            flows[slot].pending = kNone;
        }
        for (std::uint32_t i = 0; i < entry.used; ++i) {
            const PendingCell& cell = entry.cells[i];
            // A direction without bytes passes zero, which AddCount ignores, so no empty cell is
            // made.
            AddCount(cell.profile, cell.day, answer.application, cell.down, true);
            AddCount(cell.profile, cell.day, answer.application, cell.up, false);
            AddRate(cell.profile, answer.application, cell.down, true);
            AddRate(cell.profile, answer.application, cell.up, false);
        }
        // The entry goes to the head of the free list and is the next one handed out, so its cells
        // must be finished with by now.
        entry.used = 0;
        entry.nextFree = freePending;
        freePending = answer.pending;
        Bump(stats.answered);
        if (answer.application == kUnattributed) {
            Bump(stats.socketGone);
        }
        answerTail.store(tail + 1, std::memory_order_release);
    }
}

// Probes from the home slot to the first empty one, which exists because the table is never full.
// The stored hash is compared first to spare most comparisons of whole keys.
std::uint32_t FlowAttribution::FindFlow(const FlowKey& key, std::uint32_t hash) const {
    for (std::size_t at = hash & flowMask;; at = (at + 1) & flowMask) {
        const Flow& flow = flows[at];
        if (flow.state == FlowState::Empty) {
            return kNone;
        }
        if (flow.hash == hash && flow.key == key) {
            return static_cast<std::uint32_t>(at);
        }
    }
}

void FlowAttribution::EvictOne() {
    // A clock sweep: a flow used since the hand last passed gets another round; pending flows
    // stay (their bytes wait for the answer). Ends within two rounds, as the limit leaves more
    // flows than can be pending.
    for (;;) {
        Flow& flow = flows[clockHand];
        if (flow.state == FlowState::Known) {
            if (!flow.referenced) {
                RemoveAt(clockHand);
                Bump(stats.evicted);
                // The hole was filled by a later flow (or not): look at this slot again next.
                return;
            }
            flow.referenced = false;
        }
        clockHand = (clockHand + 1) & flowMask;
    }
}

void FlowAttribution::RemoveAt(std::size_t slot) {
    // Backward-shift deletion keeps every flow reachable from its home slot without tombstones.
    lastSlot = kNone;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & flowMask;; next = (next + 1) & flowMask) {
        Flow& candidate = flows[next];
        if (candidate.state == FlowState::Empty) {
            break;
        }
        // With 8 slots, a hole at 6 and a candidate at 1: home 7 lies between them, so it stays;
        // home 5 does not, so a search from 5 would stop at the hole, and the flow moves to 6.
        const std::size_t home = candidate.hash & flowMask;
        // Moves when its home is not cyclically within (hole, next].
        const bool stays =
            hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!stays) {
            flows[hole] = candidate;
            // The moved flow leaves a new hole, and the scan goes on from there until an empty
            // slot ends the chain.
            hole = next;
        }
    }
    flows[hole] = Flow{};
    --flowCount;
}

// ---- saving (under the caller's lock, then on the saver's own) -----------------------------

std::span<const AppDayRow> FlowAttribution::PrepareSave(std::span<const std::string> profileNames) {
    // Brings in the answers that have arrived. Flows still waiting keep their bytes for a later
    // save.
    ApplyAnswers();
    using Key = std::tuple<std::string, CalendarDay, std::string>;
    std::map<Key, std::size_t> rows;
    // Rows of a save that did not succeed are still in the batch. Indexing them lets new bytes
    // join the old row: 300 unsaved and 200 new become one row of 500.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        rows.emplace(Key{batch[i].profile, batch[i].day, batch[i].app}, i);
    }
    std::vector<std::uint32_t> kept;
    {
        std::lock_guard guard(applicationsLock);
        for (const std::uint32_t at : usedCounts) {
            CountCell& cell = counts[at];
            // A cell whose profile has no name in the list cannot be written; it is kept for a
            // later call.
            if (cell.profile >= profileNames.size()) {
                kept.push_back(at);
                continue;
            }
            const AppIdentifier::Identity& app = applications.at(cell.application);
            const std::string& profile = profileNames[cell.profile];
            const CalendarDay day = UnpackDay(cell.day);
            // batch.size() is the index the row will have if it is new, so the push_back must
            // follow directly.
            auto [row, added] = rows.emplace(Key{profile, day, app.id}, batch.size());
            if (added) {
                batch.push_back({profile, day, app.id, app.name, 0, 0});
            }
            AppDayRow& into = batch[row->second];
            into.name = app.name;
            into.download += cell.down;
            into.upload += cell.up;
        }
    }
    // Rebuild the table with only the cells kept: their probe chains must stay unbroken.
    std::vector<CountCell> keptCells;
    // Copied out before the table is cleared, as clearing would wipe these cells as well.
    keptCells.reserve(kept.size());
    for (const std::uint32_t at : kept) {
        keptCells.push_back(counts[at]);
    }
    // Clears just the cells in use, not the whole table.
    for (const std::uint32_t at : usedCounts) {
        counts[at] = CountCell{};
    }
    usedCounts.clear();
    for (const CountCell& cell : keptCells) {
        AddCount(cell.profile, cell.day, cell.application, cell.down, true);
        AddCount(cell.profile, cell.day, cell.application, cell.up, false);
    }
    // The result is a view of `batch`. It must be finished with before SaveFinished or another
    // PrepareSave changes the batch.
    return batch;
}

// After a failure the rows stay, and the next PrepareSave adds to them. Clearing them here is what
// prevents counting them twice.
void FlowAttribution::SaveFinished(bool saved) {
    if (saved) {
        batch.clear();
    }
}

// Waits until each queued request has its answer in the ring, polling every millisecond. The
// answers reach the counts only with the next ApplyAnswers.
bool FlowAttribution::WaitForLookups(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (finished.load(std::memory_order_acquire) < queued.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

FlowAttribution::Stats FlowAttribution::CurrentStats() const {
    Stats now = stats;
    now.flows = flowCount;
    std::lock_guard guard(applicationsLock);
    now.applications = applications.size() - 1;
    return now;
}

// ---- what the windows read (under the caller's lock) ---------------------------------------

void FlowAttribution::UnsavedRows(std::size_t profile, const std::string& profileName,
                                  CalendarDay first, CalendarDay last,
                                  std::vector<AppDayRow>& rows) const {
    // Rows of the batch and rows of the live counts are listed one after the other without
    // merging, so a day and application can appear twice and have to be added up. Bytes of pending
    // flows are not included.
    rows.clear();
    for (const AppDayRow& row : batch) {
        if (row.profile == profileName && first <= row.day && row.day <= last) {
            rows.push_back(row);
        }
    }
    std::lock_guard guard(applicationsLock);
    for (const std::uint32_t at : usedCounts) {
        const CountCell& cell = counts[at];
        const CalendarDay day = UnpackDay(cell.day);
        if (cell.profile != profile || day < first || last < day) {
            continue;
        }
        const AppIdentifier::Identity& app = applications.at(cell.application);
        rows.push_back({profileName, day, app.id, app.name, cell.down, cell.up});
    }
}

// Hands out the bytes per application since the last call and sets them back to zero; the list of
// touched indices saves a pass over every application.
void FlowAttribution::TakePassBytes(std::vector<PassBytes>& out) {
    ApplyAnswers();
    out.clear();
    for (const std::uint32_t application : passTouched) {
        std::array<std::uint64_t, 2>& pass = passBytes[application];
        out.push_back({application, pass[0], pass[1]});
        pass = {0, 0};
    }
    passTouched.clear();
}

AppIdentifier::Identity FlowAttribution::Application(std::uint32_t index) const {
    // Returns a copy, since the lookup thread may append to the vector and move its elements once
    // the lock is released.
    std::lock_guard guard(applicationsLock);
    return index < applications.size() ? applications[index] : AppIdentifier::Identity{};
}

// ---- the lookup thread ----------------------------------------------------------------------

void FlowAttribution::LookupLoop() {
    for (;;) {
        // `wake` is read before the flag and the head. Anything queued after this read changes it,
        // so the wait below returns at once instead of missing the request.
        const std::uint32_t woken = wake.load(std::memory_order_acquire);
        if (stopping.load()) {
            return;
        }
        const std::uint32_t head = requestHead.load(std::memory_order_acquire);
        std::uint32_t tail = requestTail.load(std::memory_order_relaxed);
        if (tail == head) {
            wake.wait(woken, std::memory_order_acquire);
            continue;
        }
        for (; tail != head && !stopping.load(std::memory_order_relaxed); ++tail) {
            const Request request = requests[tail & ringMask];
            // The request has been copied, so its place can be given back before the lookup, which
            // may take long and runs without a lock.
            requestTail.store(tail + 1, std::memory_order_release);
            std::uint32_t application = kUnattributed;
            const AppIdentifier::Identity identity = resolver->Resolve(request.key);
            if (identity.kind != AppIdentifier::Kind::Unattributed) {
                application = ApplicationOf(identity);
            }
            // Room is certain: answers outstanding never exceed the pending entries.
            const std::uint32_t at = answerHead.load(std::memory_order_relaxed);
            answers[at & ringMask] = {request.pending, application};
            answerHead.store(at + 1, std::memory_order_release);
            // Raised after the answer is published, so whoever sees the count in WaitForLookups
            // can also see the answer.
            finished.fetch_add(1, std::memory_order_release);
        }
    }
}

std::uint32_t FlowAttribution::ApplicationOf(const AppIdentifier::Identity& identity) {
    // The map is used by the lookup thread alone and needs no lock; the lock below is for the
    // vector, which other threads read.
    const auto found = applicationIds.find(identity.id);
    if (found != applicationIds.end()) {
        return found->second;
    }
    std::lock_guard guard(applicationsLock);
    // With a limit of 2 applications the list holds 3 entries, and a third distinct application is
    // counted as unattributed. Those already listed were found above and are unaffected.
    if (applications.size() >= applicationLimit) {
        return kUnattributed;
    }
    const auto index = static_cast<std::uint32_t>(applications.size());
    applications.push_back(identity);
    applicationIds.emplace(identity.id, index);
    return index;
}
