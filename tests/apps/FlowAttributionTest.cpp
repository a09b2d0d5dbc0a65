// The split of the profiles' counting by application: the flow table, the lookups off the
// counting thread, and counts that add up exactly to what the profiles counted.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "apps/FlowAttribution.h"
#include "apps/FlowResolver.h"
#include "capture/FlowKey.h"

namespace {

using Kind = AppIdentifier::Kind;

// Names a flow by its local port, from a table the test fills in; a port not in it has no
// socket. Holds every lookup while closed, so that a test can keep flows pending.
class PortResolver final : public FlowResolver {
  public:
    struct Shared {
        std::mutex lock;
        std::condition_variable opened;
        bool open = true;
        std::map<std::uint16_t, std::string> apps;
        int lookups = 0;

        int Lookups() {
            std::lock_guard guard(lock);
            return lookups;
        }
        void SetOpen(bool now) {
            {
                std::lock_guard guard(lock);
                open = now;
            }
            opened.notify_all();
        }
    };

    explicit PortResolver(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}

    AppIdentifier::Identity Resolve(const FlowKey& flow) override {
        std::unique_lock guard(shared->lock);
        shared->opened.wait(guard, [&] { return shared->open; });
        ++shared->lookups;
        const auto app = shared->apps.find(flow.localPort);
        if (app == shared->apps.end()) {
            return {};
        }
        return {Kind::Application, app->second, app->second + " (name)"};
    }

  private:
    std::shared_ptr<Shared> shared;
};

FlowKey Udp(std::uint16_t localPort, std::uint16_t remotePort = 53, bool ipv6 = false) {
    FlowKey key;
    key.family = ipv6 ? FlowKey::Family::Ipv6 : FlowKey::Family::Ipv4;
    key.localAddress = {192, 0, 2, 2};
    key.remoteAddress = {198, 51, 100, 1};
    if (ipv6) {
        key.localAddress = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        key.remoteAddress = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    }
    key.localPort = localPort;
    key.remotePort = remotePort;
    key.protocol = 17;
    key.hasPorts = true;
    return key;
}

constexpr CalendarDay kMonday{2026, 3, 2};
constexpr CalendarDay kTuesday{2026, 3, 3};

using RowKey = std::tuple<std::string, CalendarDay, std::string>; // profile, day, app id
using Rows = std::map<RowKey, std::pair<std::uint64_t, std::uint64_t>>;

Rows AsMap(std::span<const AppDayRow> rows) {
    Rows map;
    for (const AppDayRow& row : rows) {
        auto& sum = map[{row.profile, row.day, row.app}];
        sum.first += row.download;
        sum.second += row.upload;
    }
    return map;
}

class FlowAttributionTest : public ::testing::Test {
  public:
    void Make(FlowAttribution::Limits limits = {}) {
        attribution =
            std::make_unique<FlowAttribution>(std::make_unique<PortResolver>(resolver), limits);
    }
    // Counts as the accounting would, and keeps the profile's own day totals beside.
    void Count(std::size_t profile, const FlowKey& flow, std::uint32_t bytes, bool isDown,
               CalendarDay day = kMonday) {
        attribution->Count(profile, flow, bytes, isDown, day);
        auto& total = totals[{names.at(profile), day}];
        (isDown ? total.first : total.second) += bytes;
    }
    Rows Save() {
        EXPECT_TRUE(attribution->WaitForLookups(5000));
        const Rows rows = AsMap(attribution->PrepareSave(names));
        attribution->SaveFinished(true);
        for (const auto& [key, sum] : rows) {
            auto& all = saved[{std::get<0>(key), std::get<1>(key)}];
            all.first += sum.first;
            all.second += sum.second;
        }
        return rows;
    }
    // Everything saved so far adds up to the profiles' day totals, day by day.
    void ExpectSavedEqualsTotals() { EXPECT_EQ(saved, totals); }

    std::shared_ptr<PortResolver::Shared> resolver = std::make_shared<PortResolver::Shared>();
    std::unique_ptr<FlowAttribution> attribution;
    std::vector<std::string> names{"Default", "Wi-Fi"};
    std::map<std::pair<std::string, CalendarDay>, std::pair<std::uint64_t, std::uint64_t>> totals;
    std::map<std::pair<std::string, CalendarDay>, std::pair<std::uint64_t, std::uint64_t>> saved;
};

// Cases of counting against a resolver that names port 1000 "alpha" and port 2000 "beta"; each
// lists what the save must hold.
struct SumCase {
    const char* name;
    void (*run)(FlowAttributionTest&, std::shared_ptr<PortResolver::Shared>&);
    Rows expected;
};

class ExactSums : public FlowAttributionTest, public ::testing::WithParamInterface<SumCase> {};

TEST_P(ExactSums, RowsHoldEveryByteOnceWithItsApplication) {
    resolver->apps = {{1000, "alpha"}, {2000, "beta"}};
    Make();
    GetParam().run(*this, resolver);
    EXPECT_EQ(Save(), GetParam().expected);
    ExpectSavedEqualsTotals();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactSums,
    ::testing::Values(
        SumCase{"OneFlow",
                [](FlowAttributionTest& t, auto&) {
                    t.Count(0, Udp(1000), 100, true);
                    t.Count(0, Udp(1000), 40, false);
                },
                {{{"Default", kMonday, "alpha"}, {100, 40}}}},
        // Counted while the lookup is held: kept on the flow, moved when it resolves, and
        // nothing in a save made before then.
        SumCase{"ResolvedLate",
                [](FlowAttributionTest& t, auto& resolver) {
                    resolver->SetOpen(false);
                    for (int i = 0; i < 50; ++i) {
                        t.Count(0, Udp(2000), 10, i % 2 == 0);
                    }
                    const std::vector<std::string> names{"Default"};
                    EXPECT_TRUE(t.attribution->PrepareSave(names).empty());
                    t.attribution->SaveFinished(true);
                    resolver->SetOpen(true);
                },
                {{{"Default", kMonday, "beta"}, {250, 250}}}},
        SumCase{"SocketClosedBeforeLookup",
                [](FlowAttributionTest& t, auto&) {
                    t.Count(0, Udp(3000), 70, true);
                    t.Count(0, Udp(1000), 30, true);
                },
                {{{"Default", kMonday, "unattributed"}, {70, 0}},
                 {{"Default", kMonday, "alpha"}, {30, 0}}}},
        // A datagram between two local addresses: the sender's profile sees one flow, the
        // receiver's the other; a third profile counting the same flow as the first shares it.
        SumCase{"TwoProfilesOneDatagram",
                [](FlowAttributionTest& t, auto&) {
                    FlowKey sender = Udp(1000, 2000);
                    sender.remoteAddress = sender.localAddress;
                    t.Count(0, sender, 500, false);
                    t.Count(1, sender.Reversed(), 500, true);
                    t.Count(1, sender, 500, false);
                },
                {{{"Default", kMonday, "alpha"}, {0, 500}},
                 {{"Wi-Fi", kMonday, "beta"}, {500, 0}},
                 {{"Wi-Fi", kMonday, "alpha"}, {0, 500}}}},
        // The day turns while the lookup runs: each day keeps its own bytes.
        SumCase{
            "DayTurnsWhilePending",
            [](FlowAttributionTest& t, auto& resolver) {
                resolver->SetOpen(false);
                t.Count(0, Udp(1000), 7, true, kMonday);
                t.Count(0, Udp(1000), 9, true, kTuesday);
                resolver->SetOpen(true);
                ASSERT_TRUE(t.attribution->WaitForLookups(5000));
                t.Count(0, Udp(1000), 11, true, kTuesday);
            },
            {{{"Default", kMonday, "alpha"}, {7, 0}}, {{"Default", kTuesday, "alpha"}, {20, 0}}}},
        // Flows with no socket to ask about count at once, unattributed.
        SumCase{"NoPortsNoLookup",
                [](FlowAttributionTest& t, auto&) {
                    FlowKey icmp = Udp(0, 0);
                    icmp.protocol = 1;
                    icmp.hasPorts = false;
                    t.Count(0, icmp, 84, true);
                },
                {{{"Default", kMonday, "unattributed"}, {84, 0}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Later datagrams of a flow are hits: one lookup per flow, IPv4 and IPv6 apart; a flow pushed
// out of a full table is looked up again when it comes back, and the counts stay exact.
TEST_F(FlowAttributionTest, FlowTableHitsEvictsAndLooksUpAgain) {
    resolver->apps = {{1000, "alpha"}};
    Make({.flows = 64, .lookups = 8, .counts = 256, .applications = 8});
    for (int i = 0; i < 5; ++i) {
        Count(0, Udp(1000), 100, true);
        Count(0, Udp(1000, 53, true), 60, true);
    }
    EXPECT_EQ(Save(), (Rows{{{"Default", kMonday, "alpha"}, {800, 0}}}));
    EXPECT_EQ(resolver->Lookups(), 2);
    EXPECT_EQ(attribution->CurrentStats().flows, 2u);

    // 200 other flows through a table that keeps 48, the lookups keeping pace.
    for (std::uint16_t port = 5000; port < 5200; ++port) {
        Count(1, Udp(port), 1, false);
        if (port % 8 == 7) {
            ASSERT_TRUE(attribution->WaitForLookups(5000));
        }
    }
    Count(0, Udp(1000), 100, true);
    Save();
    const FlowAttribution::Stats stats = attribution->CurrentStats();
    EXPECT_LE(stats.flows, 48u);
    EXPECT_GE(stats.evicted, 200u + 2 - 48);
    EXPECT_EQ(stats.evicted, stats.lookups - stats.flows);
    EXPECT_EQ(resolver->Lookups(), 203) << "the evicted flow of port 1000 is looked up again";
    EXPECT_EQ(stats.queueFull, 0u);
    ExpectSavedEqualsTotals();
}

// More new flows than lookups may be outstanding: the rest count at once as unattributed and
// the count never waits; what was queued resolves afterwards.
TEST_F(FlowAttributionTest, FullLookupQueueCountsUnattributedWithoutWaiting) {
    resolver->apps = {{1000, "alpha"}, {1001, "alpha"}, {1002, "alpha"}, {1003, "alpha"}};
    Make({.flows = 64, .lookups = 2, .counts = 64, .applications = 8});
    resolver->SetOpen(false);
    for (std::uint16_t port = 1000; port < 1004; ++port) {
        Count(0, Udp(port), 10, true);
        Count(0, Udp(port), 10, true);
    }
    FlowAttribution::Stats stats = attribution->CurrentStats();
    EXPECT_EQ(stats.lookups, 2u);
    EXPECT_EQ(stats.queueFull, 2u);
    resolver->SetOpen(true);
    EXPECT_EQ(Save(), (Rows{{{"Default", kMonday, "alpha"}, {40, 0}},
                            {{"Default", kMonday, "unattributed"}, {40, 0}}}));
    ExpectSavedEqualsTotals();
}

// A failed save keeps its rows and the next batch adds to them; a good one empties it.
TEST_F(FlowAttributionTest, FailedSaveKeepsTheBatch) {
    resolver->apps = {{1000, "alpha"}};
    Make();
    attribution->Count(0, Udp(1000), 100, true, kMonday);
    ASSERT_TRUE(attribution->WaitForLookups(5000));
    EXPECT_EQ(attribution->PrepareSave(names).size(), 1u);
    attribution->SaveFinished(false);
    attribution->Count(0, Udp(1000), 5, false, kMonday);
    attribution->Count(2, Udp(1000), 5, false, kMonday); // a profile past the names given
    const auto batch = attribution->PrepareSave(names);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], (AppDayRow{"Default", kMonday, "alpha", "alpha (name)", 100, 5}));
    attribution->SaveFinished(true);
    const std::vector<std::string> three{"Default", "Wi-Fi", "Third"};
    EXPECT_EQ(AsMap(attribution->PrepareSave(three)), (Rows{{{"Third", kMonday, "alpha"}, {0, 5}}}))
        << "the later profile's count waited for its name";
}

} // namespace
