// The per-packet work of accounting: one captured datagram matched against every profile, as
// the capture thread does under the profile lock. Day totals are really added (the clock is
// the system's), so a match pays for its clock reading and local-time conversion.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Profile.h"
#include "ProfileMatcher.h"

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
        {{"10.*.*.*", "172.16.*.*", "192.168.*.*"}, {22, 3389}},
        {{"*.*.*.*"}, {80, 443, 8080}},
        {{"203.0.113.*", "198.51.100.*"}, {0}},
        {{"8.8.8.8", "8.8.4.4", "1.1.1.1"}, {53}},
        {{"10.*.*.1", "10.*.*.2"}, {0}},
        {{"192.168.1.*"}, {445, 139, 137, 138}},
        {{"224.*.*.*", "239.*.*.*"}, {5353, 1900}},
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

void BM_MatchOneProfile(benchmark::State& state) {
    const std::vector<std::uint8_t> packet = TcpPacket();
    Profile profile = DefaultProfile();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MatchPacket(profile, packet.data(), kLength));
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
            matches += MatchPacket(profile, packet.data(), kLength) ? 1 : 0;
        }
        benchmark::ClobberMemory();
    }
    state.counters["matches/packet"] =
        static_cast<double>(matches) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchTenProfiles);

} // namespace
