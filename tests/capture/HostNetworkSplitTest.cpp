// The host's traffic split by network: real packets through the capture program and the record
// pipe, counted per network of the interface they crossed, unfiltered, and split where the
// interface's network changes.

#include <net/if.h>

#include "nettotals/NetworkDayCounts.h"
#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;

class HostNetworkSplitTest : public HostCaptureTest {
  protected:
    void On(const char* id, const char* name) {
        const std::int32_t ifindex = static_cast<std::int32_t>(if_nametoindex("rwk0"));
        ASSERT_NE(ifindex, 0);
        store.Edit([&](std::vector<Profile>&) { counts.SetNetworks({{ifindex, id, name}}); });
    }
    std::vector<NetworkDayRow> Take() {
        std::vector<NetworkDayRow> rows;
        store.Edit([&](std::vector<Profile>&) { counts.Take(rows); });
        return rows;
    }

    NetworkDayCounts counts;
};

TEST_F(HostNetworkSplitTest, TotalsFollowTheInterfacesNetworkAndSplitAtTheSwitch) {
    // A profile of every address whose filter lets none of this traffic through: the networks'
    // totals are the host's traffic, not what a profile's filters keep.
    Add(MakeProfile("Everything", "*", "*.*.*.*", 1));
    // A profile that counts it all, beside the networks and without an attribution sink.
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    accounting.SetNetworkSink(&counts);
    On("nm/home", "Home");
    StartHost();
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });

    SendUdp(near7000, kFar, 7001, 100, 4);
    net.InFar([&] { SendUdp(far7001, kNear, 7000, 60, 2); });
    WaitDelivered(6);
    Settle();
    On("gateway/rwk0/02:00:00:00:00:01", "Network 1");
    SendUdp(near7000, kFar, 7001, 200, 3);
    net.InFar([&] { SendUdp(far7001, kNear, 7000, 30, 5); });
    WaitDelivered(14);
    Settle();
    host->Stop();

    const std::optional<CalendarDay> today = CalendarDay::Today();
    ASSERT_TRUE(today);
    const std::vector<NetworkDayRow> rows = Take();
    const std::vector<NetworkDayRow> expected{
        {*today, "nm/home", "Home", static_cast<std::uint64_t>(Udp(60, 2)),
         static_cast<std::uint64_t>(Udp(100, 4))},
        {*today, "gateway/rwk0/02:00:00:00:00:01", "Network 1",
         static_cast<std::uint64_t>(Udp(30, 5)), static_cast<std::uint64_t>(Udp(200, 3))},
    };
    EXPECT_EQ(rows, expected);
    ExpectDayTotals(0, 0, 0);
    ExpectDayTotals(1, Udp(60, 2) + Udp(30, 5), Udp(100, 4) + Udp(200, 3));
    EXPECT_TRUE(Take().empty()) << "a take starts the counts afresh";
}

} // namespace
