// The per-application split's cost on the accounting path: one small datagram accounted for ten
// profiles with and without the attribution sink (a known flow: a table hit), a new flow each
// time (the table's insert, the lookup queue and the clock sweep), a storm of 5,000 new flows a
// second against the real socket diagnostics, and one real lookup of a flow that has no socket.
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "apps/CgroupHierarchy.h"
#include "apps/FlowAttribution.h"
#include "apps/SystemFlowResolver.h"
#include "capture/ProfileAccounting.h"
#include "capture/RateMeter.h"
#include "packets/WireSegments.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"

namespace {

// A 60-byte UDP datagram from 192.168.1.5:50000 to 203.0.113.9:443.
std::vector<std::uint8_t> SmallUdp(std::uint16_t sourcePort = 50000) {
    std::vector<std::uint8_t> bytes{0x45, 0x00, 0x00, 0x3C, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11,
                                    0x00, 0x00, 192,  168,  1,    5,    203,  0,    113,  9,
                                    0x00, 0x00, 0x01, 0xBB, 0x00, 0x28, 0x00, 0x00};
    bytes[20] = static_cast<std::uint8_t>(sourcePort >> 8);
    bytes[21] = static_cast<std::uint8_t>(sourcePort);
    bytes.resize(60, 0xAA);
    return bytes;
}

// Ten profiles of the host's address, four of which count the datagram.
std::vector<Profile> TenProfiles() {
    std::vector<Profile> profiles;
    const struct {
        const char* pattern;
        long port;
    } shapes[] = {{"*.*.*.*", 0},     {"10.*.*.*", 22}, {"*.*.*.*", 443},     {"203.0.113.*", 0},
                  {"8.8.8.8", 53},    {"10.*.*.1", 0},  {"192.168.1.*", 445}, {"224.*.*.*", 5353},
                  {"100.64.*.*", 25}, {"*.*.*.*", 0}};
    int n = 0;
    for (const auto& shape : shapes) {
        Profile profile;
        profile.SetName(n == 0 ? "Default" : "Profile " + std::to_string(n));
        profile.SetIp("192.168.1.5");
        profile.AddIpFilter(shape.pattern, true);
        profile.AddPortFilter(true, shape.port);
        profiles.push_back(std::move(profile));
        ++n;
    }
    return profiles;
}

// Names every flow at once, as a lookup of a running application would (minus the kernel).
class InstantResolver final : public FlowResolver {
  public:
    AppIdentifier::Identity Resolve(const FlowKey& flow) override {
        return {AppIdentifier::Kind::Application, "app" + std::to_string(flow.localPort % 200),
                "App"};
    }
};

constexpr std::uint32_t kHost = 0xC0A80105u; // 192.168.1.5

// `profiles`: 1 (the capture flood's "Default" alone) or 10. The datagram carries its capture
// second, as the capture program's records do.
void AccountSmall(benchmark::State& state, bool attributed, int profiles) {
    ProfileStore store;
    store.profiles = TenProfiles();
    store.profiles.resize(static_cast<std::size_t>(profiles));
    RateMeter meter;
    ProfileAccounting accounting(&store, meter);
    FlowAttribution attribution(std::make_unique<InstantResolver>());
    if (attributed) {
        accounting.SetAttributionSink(&attribution);
    }
    const std::vector<std::uint8_t> packet = SmallUdp();
    const std::uint32_t owners[] = {kHost};
    const WireSegments segments(packet, 60, 0, 0);
    const auto second = static_cast<std::uint32_t>(std::time(nullptr));
    accounting.AccountSegments(segments, owners, 1, {}, second);
    attribution.WaitForLookups(1000);
    for (auto _ : state) {
        accounting.AccountSegments(segments, owners, 1, {}, second);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AccountSmallDatagram(benchmark::State& state) {
    AccountSmall(state, false, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_AccountSmallDatagram)->Arg(1)->Arg(10);

void BM_AccountSmallDatagramAttributed(benchmark::State& state) {
    AccountSmall(state, true, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_AccountSmallDatagramAttributed)->Arg(1)->Arg(10);

// Every datagram a new flow (a new local port, wrapping over 64 Ki ports and so evicting), with
// the lookups answered at once on the lookup thread.
void BM_AccountNewFlowAttributed(benchmark::State& state) {
    ProfileStore store;
    store.profiles = TenProfiles();
    RateMeter meter;
    ProfileAccounting accounting(&store, meter);
    FlowAttribution attribution(std::make_unique<InstantResolver>());
    accounting.SetAttributionSink(&attribution);
    std::vector<std::uint8_t> packet = SmallUdp();
    const std::uint32_t owners[] = {kHost};
    std::uint16_t port = 1024;
    for (auto _ : state) {
        packet[20] = static_cast<std::uint8_t>(port >> 8);
        packet[21] = static_cast<std::uint8_t>(port);
        port = static_cast<std::uint16_t>(port == 65535 ? 1024 : port + 1);
        accounting.AccountSegments(WireSegments(packet, 60, 0, 0), owners);
    }
    store.Edit([&](std::vector<Profile>&) {
        const FlowAttribution::Stats stats = attribution.CurrentStats();
        state.counters["queueFull"] = static_cast<double>(stats.queueFull);
        state.counters["evicted"] = static_cast<double>(stats.evicted);
        state.SetItemsProcessed(state.iterations());
    });
}
BENCHMARK(BM_AccountNewFlowAttributed);

// One second of 5,000 new flows, evenly spread, each followed by nine datagrams of known flows,
// with the real socket diagnostics asked for every new one (none has a socket: each lookup runs
// to the kernel and back). Reports the lookups that had no room (must be 0) and how long the
// lookup thread needed after the last flow to answer all.
void BM_NewFlowStorm(benchmark::State& state) {
    for (auto _ : state) {
        ProfileStore store;
        store.profiles = TenProfiles();
        RateMeter meter;
        ProfileAccounting accounting(&store, meter);
        FlowAttribution attribution(
            std::make_unique<SystemFlowResolver>(CgroupHierarchy::FindMount(), 1000));
        accounting.SetAttributionSink(&attribution);
        std::vector<std::uint8_t> packet = SmallUdp();
        const std::vector<std::uint8_t> known = SmallUdp(50000);
        const std::uint32_t owners[] = {kHost};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 5000; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(200 * i));
            const auto port = static_cast<std::uint16_t>(2000 + i);
            packet[20] = static_cast<std::uint8_t>(port >> 8);
            packet[21] = static_cast<std::uint8_t>(port);
            accounting.AccountSegments(WireSegments(packet, 60, 0, 0), owners);
            for (int k = 0; k < 9; ++k) {
                accounting.AccountSegments(WireSegments(known, 60, 0, 0), owners);
            }
        }
        const auto sent = std::chrono::steady_clock::now();
        attribution.WaitForLookups(10000);
        const auto answered = std::chrono::steady_clock::now();
        store.Edit([&](std::vector<Profile>&) {
            const std::vector<std::string> names{"Default"};
            attribution.PrepareSave(names);
            const FlowAttribution::Stats stats = attribution.CurrentStats();
            state.counters["queueFull"] = static_cast<double>(stats.queueFull);
            state.counters["answered"] = static_cast<double>(stats.answered);
            state.counters["drainMs"] =
                std::chrono::duration<double, std::milli>(answered - sent).count();
        });
    }
}
BENCHMARK(BM_NewFlowStorm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One lookup through the socket diagnostics, the cgroup map and the naming, for a flow with no
// socket (the kernel searches and answers "none").
void BM_SystemResolveMissingFlow(benchmark::State& state) {
    SystemFlowResolver resolver(CgroupHierarchy::FindMount(), 1000);
    FlowKey flow;
    flow.localAddress = {127, 0, 0, 1};
    flow.remoteAddress = {127, 0, 0, 1};
    flow.protocol = 17;
    flow.hasPorts = true;
    std::uint16_t port = 2000;
    for (auto _ : state) {
        flow.localPort = port++;
        flow.remotePort = 9;
        benchmark::DoNotOptimize(resolver.Resolve(flow));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemResolveMissingFlow);

} // namespace
