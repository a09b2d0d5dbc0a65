// The per-packet work of accounting: one captured datagram matched against every profile, as
// the rate meter does under the profile lock (MatchesPacket, then the day totals of a match).
// Day totals are really added (the clock is the system's), so a match pays for its clock
// reading and local-time conversion.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include "capture/ProfileAccounting.h"
#include "capture/ProfileMatcher.h"
#include "capture/RateMeter.h"
#include "packets/Ipv6Header.h"
#include "packets/WireSegments.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"

namespace {

constexpr std::int32_t kLength = 1500;

// A 1500-byte TCP segment from 203.0.113.9:443 to 192.168.1.5:50000 (ACK, no options).
std::vector<std::uint8_t> TcpPacket() {
    std::vector<std::uint8_t> bytes(kLength, 0);
    const std::array<std::uint8_t, 40> headers{
        0x45, 0x00, 0x05, 0xDC, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 203,  0,
        113,  9,    192,  168,  1,    5,    0x01, 0xBB, 0xC3, 0x50, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x01, 0x50, 0x10, 0xFA, 0xF0, 0x00, 0x00, 0x00, 0x00};
    std::copy(headers.begin(), headers.end(), bytes.begin());
    return bytes;
}

Profile DefaultProfile() {
    Profile profile;
    profile.SetName("Default");
    profile.SetIp("192.168.1.5");
    profile.AddIpFilter("*.*.*.*", true);
    profile.AddPortFilter(true, 0);
    return profile;
}

// The Default profile and nine others with a few entries each; four of the ten match the
// packet (Default, the web profile, the 203.0.113.* profile and the catch-all upload one).
std::vector<Profile> TenProfiles() {
    std::vector<Profile> profiles;
    profiles.push_back(DefaultProfile());
    const struct {
        std::vector<const char*> patterns;
        std::vector<long> ports;
    } shapes[] = {
        {{"10.*.*.*", "172.16.*.*", "192.168.*.*", "fd00::/8"}, {22, 3389}},
        {{"*.*.*.*"}, {80, 443, 8080}},
        {{"203.0.113.*", "198.51.100.*", "2001:db8:113::/48"}, {0}},
        {{"8.8.8.8", "8.8.4.4", "1.1.1.1"}, {53}},
        {{"10.*.*.1", "10.*.*.2"}, {0}},
        {{"192.168.1.*"}, {445, 139, 137, 138}},
        {{"224.*.*.*", "239.*.*.*", "ff00::/8"}, {5353, 1900}},
        {{"100.64.*.*", "*.*.*.*"}, {25, 587, 993}},
        {{"*.*.*.*"}, {0}},
    };
    int n = 0;
    for (const auto& shape : shapes) {
        Profile profile;
        profile.SetName("Profile " + std::to_string(++n));
        // The last one is bound elsewhere, so it sees the packet as an upload.
        profile.SetIp(n == 9 ? "192.168.1.6" : "192.168.1.5");
        for (const char* pattern : shape.patterns) {
            profile.AddIpFilter(pattern, true);
        }
        for (long port : shape.ports) {
            profile.AddPortFilter(true, port);
        }
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

// The profiles' addresses as the rate meter reads them (IpHeader::ParseAddress), once per frame.
constexpr std::uint32_t kProfileAddress = 0xC0A80105u; // 192.168.1.5
constexpr std::uint32_t kElsewhere = 0xC0A80106u;      // 192.168.1.6

// One profile's test and, on a match, its day totals, as the rate meter does them.
bool MatchAndCount(Profile& profile, std::uint32_t address, const std::uint8_t* packet) {
    bool isDown = false;
    if (!MatchesPacket(profile, true, address, packet, kLength, isDown)) {
        return false;
    }
    profile.AddDayTotal(kLength, isDown);
    return true;
}

void BM_MatchOneProfile(benchmark::State& state) {
    const std::vector<std::uint8_t> packet = TcpPacket();
    Profile profile = DefaultProfile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MatchAndCount(profile, kProfileAddress, packet.data()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchOneProfile);

void BM_MatchTenProfiles(benchmark::State& state) {
    const std::vector<std::uint8_t> packet = TcpPacket();
    std::vector<Profile> profiles = TenProfiles();
    int matches = 0;
    for (auto _ : state) {
        for (Profile& profile : profiles) {
            const std::uint32_t address =
                profile.ip == "192.168.1.5" ? kProfileAddress : kElsewhere;
            matches += MatchAndCount(profile, address, packet.data()) ? 1 : 0;
        }
        benchmark::ClobberMemory();
    }
    state.counters["matches/packet"] =
        static_cast<double>(matches) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchTenProfiles);

// The IPv6 counterparts: a 1500-byte TCP segment from [2001:db8:113::9]:443 to
// [2001:db8:1::5]:50000, decoded once per datagram as the capture does, then matched against
// each profile with the direction the interface's addresses give (the profile bound elsewhere
// sees an upload).
std::vector<std::uint8_t> Tcp6Packet() {
    std::vector<std::uint8_t> bytes(kLength, 0);
    bytes[0] = 0x60;
    bytes[4] = (kLength - 40) >> 8;
    bytes[5] = (kLength - 40) & 0xFF;
    bytes[6] = 6;
    bytes[7] = 64;
    inet_pton(AF_INET6, "2001:db8:113::9", bytes.data() + 8);
    inet_pton(AF_INET6, "2001:db8:1::5", bytes.data() + 24);
    const std::array<std::uint8_t, 14> tcp{0x01, 0xBB, 0xC3, 0x50, 0, 0,    0,
                                           1,    0,    0,    0,    1, 0x50, 0x10};
    std::copy(tcp.begin(), tcp.end(), bytes.begin() + 40);
    return bytes;
}

// The IPv6 test of one profile and, on a match, its day totals, as the rate meter does them.
bool MatchAndCountIpv6(Profile& profile, std::span<const std::uint8_t> packet,
                       const Ipv6Header& header, bool isDown) {
    if (!MatchesIpv6Packet(profile, packet, header, kLength, isDown)) {
        return false;
    }
    profile.AddDayTotal(kLength, isDown);
    return true;
}

void BM_MatchOneProfileIpv6(benchmark::State& state) {
    const std::vector<std::uint8_t> packet = Tcp6Packet();
    Profile profile = DefaultProfile();
    for (auto _ : state) {
        Ipv6Header header;
        header.Decode(packet);
        benchmark::DoNotOptimize(MatchAndCountIpv6(profile, packet, header, true));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchOneProfileIpv6);

void BM_MatchTenProfilesIpv6(benchmark::State& state) {
    const std::vector<std::uint8_t> packet = Tcp6Packet();
    std::vector<Profile> profiles = TenProfiles();
    // Which profiles' interface holds the destination: decided once per datagram and address
    // by the capture, not per profile.
    std::vector<char> isDown;
    for (const Profile& profile : profiles) {
        isDown.push_back(profile.ip == "192.168.1.5" ? 1 : 0);
    }
    int matches = 0;
    for (auto _ : state) {
        Ipv6Header header;
        header.Decode(packet);
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            matches += MatchAndCountIpv6(profiles[i], packet, header, isDown[i] != 0) ? 1 : 0;
        }
        benchmark::ClobberMemory();
    }
    state.counters["matches/packet"] =
        static_cast<double>(matches) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchTenProfilesIpv6);

// The whole per-frame step of the windows' process for one plain 1500-byte TCP frame and ten
// profiles: the rate meter's accounting, one lock, the direction of each profile from its
// address (IPv4) or from its interface's IPv6 addresses, the matches, the day totals and the
// counters of the selected profile.
// With `allAddresses`, one more profile, bound to every address of the host (a home plan's
// "All addresses" that leaves the local networks out), which counts the frame by the host's
// share.
void AccountFrame(benchmark::State& state, bool allAddresses) {
    ProfileStore store;
    store.profiles = TenProfiles();
    if (allAddresses) {
        Profile all;
        all.SetName("All addresses");
        all.SetIp("*");
        for (const char* pattern : {"10.*.*.*", "172.16.*.*", "192.168.*.*", "*.*.*.*"}) {
            all.AddIpFilter(pattern, std::string_view(pattern) == "*.*.*.*");
        }
        all.AddPortFilter(true, 0);
        store.profiles.push_back(std::move(all));
    }
    RateMeter meter;
    ProfileAccounting accounting(&store, meter);
    const std::vector<std::uint8_t> packet = TcpPacket();
    // The host holds 192.168.1.5 and .6; the segment belongs to .5 alone.
    const std::vector<std::uint32_t> owners{0xC0A80105u};
    for (auto _ : state) {
        const WireSegments segments(std::span<const std::uint8_t>(packet.data(), 40), kLength, 0,
                                    0);
        accounting.AccountSegments(segments, owners, 1, {allAddresses, true});
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AccountFrameTenProfiles(benchmark::State& state) {
    AccountFrame(state, false);
}
BENCHMARK(BM_AccountFrameTenProfiles);

void BM_AccountFrameTenProfilesAndAllAddresses(benchmark::State& state) {
    AccountFrame(state, true);
}
BENCHMARK(BM_AccountFrameTenProfilesAndAllAddresses);

void BM_AccountFrameTenProfilesIpv6(benchmark::State& state) {
    ProfileStore store;
    store.profiles = TenProfiles();
    RateMeter meter;
    ProfileAccounting accounting(&store, meter);
    const std::vector<std::uint8_t> packet = Tcp6Packet();
    const std::vector<AddressMonitor::Address> present{{0xC0A80105u, 2}, {0xC0A80106u, 3}};
    std::vector<AddressMonitor::Address6> local6(4);
    inet_pton(AF_INET6, "fe80::5", local6[0].address.data());
    inet_pton(AF_INET6, "2001:db8:1::5", local6[1].address.data());
    inet_pton(AF_INET6, "fe80::6", local6[2].address.data());
    inet_pton(AF_INET6, "2001:db8:1::6", local6[3].address.data());
    local6[0].ifindex = local6[1].ifindex = 2;
    local6[2].ifindex = local6[3].ifindex = 3;
    for (auto _ : state) {
        const std::span<const std::uint8_t> head(packet.data(), 60);
        const WireSegments segments(head, kLength, 0, 0);
        accounting.AccountIpv6(segments, head, present, local6, 2);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccountFrameTenProfilesIpv6);

// What the windows' process decodes of a record before accounting it (HostCapture::Dispatch):
// the split of its frame into wire datagrams, and for IPv6 the extension-header walk. The
// capture program splits a super-packet too (FrameRecorder), once per frame; a record sent by
// totals (an IPv4 TCP transfer) is never split here. Items: records.
void SplitFrame(benchmark::State& state, std::vector<std::uint8_t> packet, std::size_t captured,
                std::uint32_t length, std::uint8_t gsoType, std::uint16_t gsoSize) {
    const std::span<const std::uint8_t> head(packet.data(), captured);
    for (auto _ : state) {
        benchmark::DoNotOptimize(head.data());
        const WireSegments segments(head, length, gsoType, gsoSize);
        benchmark::DoNotOptimize(segments.Count());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SplitPlainIpv4(benchmark::State& state) {
    SplitFrame(state, TcpPacket(), 40, kLength, WireSegments::kGsoNone, 0);
}
BENCHMARK(BM_SplitPlainIpv4);

void BM_SplitTcpIpv4SuperPacket(benchmark::State& state) {
    SplitFrame(state, TcpPacket(), 40, 40 + 1448 * 45, WireSegments::kGsoTcpV4, 1448);
}
BENCHMARK(BM_SplitTcpIpv4SuperPacket);

void BM_SplitTcpIpv6SuperPacket(benchmark::State& state) {
    SplitFrame(state, Tcp6Packet(), 60, 60 + 1428 * 45, WireSegments::kGsoTcpV6, 1428);
}
BENCHMARK(BM_SplitTcpIpv6SuperPacket);

void BM_DecodeIpv6Header(benchmark::State& state) {
    const std::vector<std::uint8_t> packet = Tcp6Packet();
    const std::span<const std::uint8_t> head(packet.data(), 60);
    for (auto _ : state) {
        benchmark::DoNotOptimize(head.data());
        Ipv6Header header;
        benchmark::DoNotOptimize(header.Decode(head));
        benchmark::DoNotOptimize(header.transportOffset);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeIpv6Header);

} // namespace
