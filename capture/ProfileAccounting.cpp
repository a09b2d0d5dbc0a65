#include "capture/ProfileAccounting.h"

#include <algorithm>
#include <climits>
#include <span>

#include "capture/ProfileMatcher.h"
#include "capture/RateMeter.h"
#include "packets/ByteReader.h"
#include "packets/IpHeader.h"
#include "packets/Ipv6Header.h"
#include "packets/TcpHeader.h"
#include "storage/DayClock.h"
#include "storage/ProfileStore.h"

namespace {

// Header overheads assumed per IPv4 packet: IPv4 + TCP, or IPv4 + UDP, both without options.
constexpr float kTcpOverhead = 40.0f;
constexpr float kUdpOverhead = 28.0f;

// The day that Profile::AddDayTotal files `second` under (the same conversion of the same
// second), for the attribution sink; false exactly when AddDayTotal adds nothing.
bool DayOfSecond(std::time_t second, CalendarDay& day) {
    DayClock::LocalDay local;
    if (!DayClock::DayOf(second, local)) {
        return false;
    }
    day = {local.year, local.monthIndex + 1, local.dayIndex + 1};
    return true;
}

// Whether a datagram of `owners` (held by `ownerInterfaces`, in the same order) is on
// `profile`'s network: one of them is held by an interface of that network. `own` is then the
// address the profile counts it as: the destination when that is one of them (a download),
// else the first.
bool NetworkOwner(const Profile& profile, std::span<const std::uint32_t> owners,
                  std::span<const std::int32_t> ownerInterfaces, std::uint32_t destination,
                  std::uint32_t& own) {
    const std::vector<std::int32_t>& interfaces = profile.networkInterfaces;
    bool found = false;
    const std::size_t count = std::min(owners.size(), ownerInterfaces.size());
    for (std::size_t j = 0; j < count; ++j) {
        if (std::find(interfaces.begin(), interfaces.end(), ownerInterfaces[j]) ==
            interfaces.end()) {
            continue;
        }
        if (!found || owners[j] == destination) {
            own = owners[j];
            found = true;
        }
    }
    return found;
}

} // namespace

ProfileAccounting::ProfileAccounting(ProfileStore* profiles, RateMeter& rates)
    : profiles(profiles), rates(rates) {}

void ProfileAccounting::AccountSegments(const WireSegments& segments,
                                        std::span<const std::uint32_t> owners, std::uint32_t repeat,
                                        HostShare whole, std::uint32_t second,
                                        std::span<const std::int32_t> ownerInterfaces) {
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
    AccountKinds(std::span<const DatagramKind>(kinds.data(), used), owners, ownerInterfaces, whole,
                 second);
}

void ProfileAccounting::AccountTotals(std::span<const std::uint8_t> head, std::uint32_t wireBytes,
                                      std::uint32_t wireDatagrams,
                                      std::span<const std::uint32_t> owners, HostShare whole,
                                      std::uint32_t second,
                                      std::span<const std::int32_t> ownerInterfaces) {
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
    AccountKinds(std::span<const DatagramKind>(&kind, 1), owners, ownerInterfaces, whole, second);
}

void ProfileAccounting::AccountKinds(std::span<const DatagramKind> kinds,
                                     std::span<const std::uint32_t> owners,
                                     std::span<const std::int32_t> ownerInterfaces, HostShare whole,
                                     std::uint32_t second) {
    // With a sink, the second is read once so that every profile's day total and the sinks get
    // the same day, also across midnight.
    std::time_t when = second;
    CalendarDay day;
    bool dayKnown = false;
    if (attribution != nullptr || (networks != nullptr && whole.counts)) {
        when = second != 0 ? second : DayClock::Now();
        dayKnown = DayOfSecond(when, day);
    }
    // Each direction's flow key is read from the headers once, when a profile first needs it.
    std::array<FlowKey, 2> flows;
    std::array<bool, 2> flowRead{};
    const std::uint32_t destination =
        ByteReader(std::span<const std::uint8_t>(kinds[0].bytes)).Be32(16);
    // The one lock of the per-packet path (the profile lock, through Edit): the profiles and the
    // attribution sink behind it.
    const std::int32_t selected = selectedProfile.load();
    profiles->Edit([&](std::vector<Profile>& list) {
        if (networks != nullptr && whole.counts && dayKnown) {
            std::uint64_t all = 0;
            for (const DatagramKind& kind : kinds) {
                all += static_cast<std::uint64_t>(kind.totalBytes);
            }
            networks->Count(whole.ifindex, all, whole.isDown, day);
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            Profile& profile = list[i];
            const bool allAddresses = profile.BoundToAllAddresses();
            std::uint32_t own = 0;
            if (profile.BoundToNetwork()) {
                if (!NetworkOwner(profile, owners, ownerInterfaces, destination, own)) {
                    continue;
                }
            } else if (allAddresses
                           ? !whole.counts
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
            const auto counted =
                static_cast<std::int32_t>(std::min<std::int64_t>(bytes, INT32_MAX));
            profile.AddDayTotal(counted, isDown, when);
            if (dayKnown && attribution != nullptr) {
                if (!flowRead[isDown]) {
                    flows[isDown] = FlowKey::FromIpv4(kinds[0].bytes, isDown);
                    flowRead[isDown] = true;
                }
                attribution->Count(i, flows[isDown], static_cast<std::uint32_t>(counted), isDown,
                                   day);
            }
            if (selected >= 0 && static_cast<std::size_t>(selected) == i) {
                rates.AddToCounters(isDown, static_cast<float>(counted), overhead, second);
            }
        }
    });
}

void ProfileAccounting::AccountIpv6(const WireSegments& segments,
                                    std::span<const std::uint8_t> head,
                                    std::span<const AddressMonitor::Address> present,
                                    std::span<const AddressMonitor::Address6> local6,
                                    std::int32_t owner, std::uint32_t repeat, HostShare whole,
                                    std::uint32_t second) {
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

    std::time_t when = second;
    CalendarDay day;
    bool dayKnown = false;
    if (attribution != nullptr || (networks != nullptr && whole.counts)) {
        when = second != 0 ? second : DayClock::Now();
        dayKnown = DayOfSecond(when, day);
    }
    std::array<FlowKey, 2> flows;
    std::array<bool, 2> flowRead{};

    // The one lock of the per-packet path (the profile lock, through Edit): the profiles and the
    // attribution sink behind it.
    const std::int32_t selected = selectedProfile.load();
    profiles->Edit([&](std::vector<Profile>& list) {
        if (networks != nullptr && whole.counts && dayKnown) {
            networks->Count(whole.ifindex, wireBytes, whole.isDown, day);
        }
        // Counts the datagram for profile `i` when its filters let it through.
        const auto count = [&](std::size_t i, bool down) {
            Profile& profile = list[i];
            if (MatchesIpv6Packet(profile, head, header, firstLength, down)) {
                profile.AddDayTotal(bytes, down, when);
                if (dayKnown && attribution != nullptr) {
                    if (!flowRead[down]) {
                        flows[down] = FlowKey::FromIpv6(head, header, down);
                        flowRead[down] = true;
                    }
                    attribution->Count(i, flows[down], static_cast<std::uint32_t>(bytes), down,
                                       day);
                }
                if (selected >= 0 && static_cast<std::size_t>(selected) == i) {
                    rates.AddToCounters(down, static_cast<float>(bytes), overhead, second);
                }
            }
        };
        bool defaultSeen = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Profile& profile = list[i];
            if (profile.BoundToNetwork()) {
                const std::vector<std::int32_t>& interfaces = profile.networkInterfaces;
                if (std::find(interfaces.begin(), interfaces.end(), owner) != interfaces.end()) {
                    count(i, isDown);
                }
                continue;
            }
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
                    std::none_of(present.begin(), present.end(),
                                 [&](const AddressMonitor::Address& a) {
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
    });
}
