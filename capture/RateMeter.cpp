#include "capture/RateMeter.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <span>
#include <utility>

#include "capture/ProfileMatcher.h"
#include "packets/CaptureRecord.h"
#include "packets/IpHeader.h"
#include "packets/Ipv6Header.h"
#include "packets/RealTime.h"
#include "packets/TcpHeader.h"
#include "storage/ProfileStore.h"

namespace {

// Header overheads assumed per IPv4 packet: IPv4 + TCP, or IPv4 + UDP, both without options.
constexpr float kTcpOverhead = 40.0f;
constexpr float kUdpOverhead = 28.0f;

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

void RateMeter::AccountSegments(const WireSegments& segments, std::span<const std::uint32_t> owners,
                                std::uint32_t repeat, HostShare whole, std::uint32_t second) {
    if (profiles == nullptr) {
        return;
    }
    // The kinds of segment: the first, the middle ones (all alike), the last. Each is built once,
    // as its wire datagram began.
    std::array<DatagramKind, 3> kinds{};
    const std::uint32_t total = segments.Count();
    std::size_t used = 0;
    const auto build = [&](std::uint32_t index, std::uint32_t count) {
        DatagramKind& kind = kinds[used++];
        segments.Write(index, kind.bytes);
        kind.length =
            static_cast<std::int32_t>(std::min<std::uint32_t>(segments.Length(index), INT32_MAX));
        kind.totalBytes = std::int64_t{kind.length} * count;
        const std::size_t readable = std::min<std::size_t>(kind.length, kMatchRead);
        const bool tcp =
            kind.length > 40 &&
            TcpHeader::HasTcpHeader(std::span<const std::uint8_t>(kind.bytes.data(), readable));
        kind.totalOverhead = (tcp ? kTcpOverhead : kUdpOverhead) * static_cast<float>(count);
        constexpr std::int32_t kThreshold = 28; // the match's last length test
        kind.likeFirst = used > 1 && kind.length > kThreshold && kinds[0].length > kThreshold &&
                         std::equal(kind.bytes.begin() + 12, kind.bytes.begin() + 24,
                                    kinds[0].bytes.begin() + 12);
    };
    repeat = std::clamp<std::uint32_t>(repeat, 1, kMaxRepeat);
    build(0, repeat);
    if (total > 2) {
        build(1, (total - 2) * repeat);
    }
    if (total > 1) {
        build(total - 1, repeat);
    }
    AccountKinds(std::span<const DatagramKind>(kinds.data(), used), owners, whole, second);
}

void RateMeter::AccountTotals(std::span<const std::uint8_t> head, std::uint32_t wireBytes,
                              std::uint32_t wireDatagrams, std::span<const std::uint32_t> owners,
                              HostShare whole, std::uint32_t second) {
    if (profiles == nullptr) {
        return;
    }
    DatagramKind kind;
    std::copy_n(head.begin(), std::min(head.size(), kMatchRead), kind.bytes.begin());
    // Any length past the bytes read matches and tests alike; every one of these datagrams has
    // one.
    kind.length = kMatchRead + 1;
    kind.totalBytes = wireBytes;
    kind.totalOverhead = (TcpHeader::HasTcpHeader(kind.bytes) ? kTcpOverhead : kUdpOverhead) *
                         static_cast<float>(wireDatagrams);
    AccountKinds(std::span<const DatagramKind>(&kind, 1), owners, whole, second);
}

void RateMeter::AccountKinds(std::span<const DatagramKind> kinds,
                             std::span<const std::uint32_t> owners, HostShare whole,
                             std::uint32_t second) {
    std::lock_guard<std::mutex> guard(profiles->lock);
    const std::int32_t selected = selectedProfile.load();
    std::vector<Profile>& list = profiles->profiles;
    for (std::size_t i = 0; i < list.size(); ++i) {
        Profile& profile = list[i];
        const bool allAddresses = profile.BoundToAllAddresses();
        std::uint32_t own = 0;
        if (allAddresses ? !whole.counts
                         : !IpHeader::ParseAddress(profile.ip, own) ||
                               std::find(owners.begin(), owners.end(), own) == owners.end()) {
            continue;
        }
        std::int64_t bytes = 0;
        float overhead = 0.0f;
        bool isDown = false;
        bool matched = false;
        bool firstMatched = false;
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const DatagramKind& kind = kinds[k];
            bool down = whole.isDown;
            const bool match =
                kind.likeFirst ? firstMatched
                : allAddresses
                    ? MatchesPacketAs(profile, down, kind.bytes.data(), kind.length)
                    : MatchesPacket(profile, true, own, kind.bytes.data(), kind.length, down);
            if (k == 0) {
                firstMatched = match;
            }
            if (match) {
                if (!kind.likeFirst) {
                    isDown = down;
                }
                matched = true;
                bytes += kind.totalBytes;
                overhead += kind.totalOverhead;
            }
        }
        if (!matched) {
            continue;
        }
        const auto counted = static_cast<std::int32_t>(std::min<std::int64_t>(bytes, INT32_MAX));
        profile.AddDayTotal(counted, isDown, second);
        if (selected >= 0 && static_cast<std::size_t>(selected) == i) {
            AddToCounters(isDown, static_cast<float>(counted), overhead, second);
        }
    }
}

void RateMeter::AccountIpv6(const WireSegments& segments, std::span<const std::uint8_t> head,
                            std::span<const AddressMonitor::Address> present,
                            std::span<const AddressMonitor::Address6> local6, std::int32_t owner,
                            std::uint32_t repeat, HostShare whole, std::uint32_t second) {
    if (profiles == nullptr) {
        return;
    }
    Ipv6Header header;
    if (!header.Decode(head)) {
        return;
    }
    constexpr float kIpv6TcpOverhead = 40.0f + 20.0f;
    constexpr float kOtherOverhead = 40.0f + 8.0f;
    repeat = std::clamp<std::uint32_t>(repeat, 1, kMaxRepeat);
    // Every wire datagram: the first, the middle ones (all alike) and the last.
    const std::uint32_t total = segments.Count();
    std::uint64_t wireBytes = segments.Length(0);
    if (total > 2) {
        wireBytes += std::uint64_t{segments.Length(1)} * (total - 2);
    }
    if (total > 1) {
        wireBytes += segments.Length(total - 1);
    }
    wireBytes *= repeat;
    const auto bytes = static_cast<std::int32_t>(std::min<std::uint64_t>(wireBytes, INT32_MAX));
    const auto firstLength =
        static_cast<std::int32_t>(std::min<std::uint32_t>(segments.Length(0), INT32_MAX));
    const float overhead = (header.IsTcp() ? kIpv6TcpOverhead : kOtherOverhead) *
                           static_cast<float>(std::uint64_t{total} * repeat);
    // Every profile that may count it sees it from the same interface, so one direction.
    const bool isDown = std::any_of(local6.begin(), local6.end(), [&](const auto& a) {
        return a.ifindex == owner &&
               std::equal(a.address.begin(), a.address.end(), header.destination);
    });
    // An interface without IPv4 addresses: no profile can be bound to it.
    const bool defaultOnly =
        std::none_of(present.begin(), present.end(),
                     [owner](const AddressMonitor::Address& a) { return a.ifindex == owner; });

    std::lock_guard<std::mutex> guard(profiles->lock);
    const std::int32_t selected = selectedProfile.load();
    std::vector<Profile>& list = profiles->profiles;
    // Counts the datagram for profile `i` when its filters let it through.
    const auto count = [&](std::size_t i, bool down) {
        Profile& profile = list[i];
        if (MatchesIpv6Packet(profile, head, header, firstLength, down)) {
            profile.AddDayTotal(bytes, down, second);
            if (selected >= 0 && static_cast<std::size_t>(selected) == i) {
                AddToCounters(down, static_cast<float>(bytes), overhead, second);
            }
        }
    };
    bool defaultSeen = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Profile& profile = list[i];
        if (profile.BoundToAllAddresses()) {
            // By `whole` alone, also when it is the "Default" that an interface without IPv4
            // addresses would otherwise give the datagram to.
            if (whole.counts) {
                count(i, whole.isDown);
            }
            continue;
        }
        if (defaultOnly) {
            if (defaultSeen || profile.name != "Default") {
                continue;
            }
        } else {
            std::uint32_t own = 0;
            if (!IpHeader::ParseAddress(profile.ip, own) ||
                std::none_of(present.begin(), present.end(), [&](const AddressMonitor::Address& a) {
                    return a.address == own && a.ifindex == owner;
                })) {
                continue;
            }
        }
        count(i, isDown);
        if (defaultOnly) {
            // The first "Default" only; the profiles bound to every address may follow it.
            defaultSeen = true;
        }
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

    // Keeps every ring index inside the arrays whatever the public members were set to.
    const std::uint32_t n = std::clamp<std::uint32_t>(ringLength, 1, kRingSlots);
    if (ringPos >= n) {
        ringPos = 0;
    }
    const std::uint32_t p = ringPos;
    downRing[p] = down;
    upRing[p] = up;
    downOverheadRing[p] = downHeaders;
    upOverheadRing[p] = upHeaders;

    // Newest sample weighs 1, each older one 1/n less; with n = 5 the weights sum to 3.
    float weightSum = 0.0f;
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
    avgDown = 0.0f;
    avgUp = 0.0f;
    avgDownOverhead = 0.0f;
    avgUpOverhead = 0.0f;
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
