// Profiles bound to a network: counted through the real capture while the host is on that
// network, whatever addresses it holds there, and not at all once it has left it.

#include <net/if.h>

#include "capture/NetworkBinding.h"
#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;
using namespace std::chrono_literals;

class HostNetworkTest : public HostCaptureTest {
  protected:
    HostNetworkTest() { withIpv6 = true; }

    // The host's networks as the program would feed them: `id` on rwk0, or none.
    void Connected(const char* id) {
        std::vector<NetworkIdentity> current;
        if (id != nullptr) {
            NetworkIdentity network;
            network.id = id;
            network.ifindex = static_cast<std::int32_t>(if_nametoindex("rwk0"));
            current.push_back(network);
        }
        NetworkBinding::Follow(store, current);
    }

    static Profile BoundTo(const std::string& name, const std::string& network,
                           std::vector<std::string> filters) {
        Profile profile;
        profile.SetName(name);
        profile.network = network;
        for (const std::string& filter : filters) {
            profile.AddIpFilter(filter, true);
        }
        profile.AddPortFilter(true, 0);
        return profile;
    }
};

constexpr double Udp6(std::size_t payload, int count) {
    return static_cast<double>((payload + 48) * static_cast<std::size_t>(count));
}

TEST_F(HostNetworkTest, CountsWhileConnectedWhateverTheAddressAndNothingAfter) {
    // "Hotspot" counts both families; "Ipv4Only" leaves the network's IPv6 far end out, so its
    // filters still apply; "Home" is a network the host never joins, and "Stale" keeps an
    // address of the network in its file but is bound to that other network.
    Add(BoundTo("Hotspot", "nm/hotspot", {"*.*.*.*"}));
    Add(BoundTo("Ipv4Only", "nm/hotspot", {"!fd00:198:18::/48", "*.*.*.*"}));
    Add(BoundTo("Home", "nm/home", {"*.*.*.*"}));
    Profile stale = BoundTo("Stale", "nm/home", {"*.*.*.*"});
    stale.ip = kNear;
    Add(stale);
    Connected("nm/hotspot");

    const Fd near4 = BoundSocket(SOCK_DGRAM, "0.0.0.0", 7000);
    const Fd near6 = BoundSocket6(SOCK_DGRAM, "::", 7000);
    const auto [far4, far6] = net.InFar([] {
        return std::pair(BoundSocket(SOCK_DGRAM, kFar, 7001),
                         BoundSocket6(SOCK_DGRAM, kFar6, 7001));
    });
    StartHost();

    std::uint64_t sent = 0;
    const auto down = [&](const char* to, int count, std::size_t payload) {
        net.InFar([&] { SendUdp(far4, to, 7000, payload, count); });
        WaitDelivered(sent += static_cast<std::uint64_t>(count));
    };
    net.InFar([&] { SendUdp6(far6, kNear6, 7000, 100, 4); });
    WaitDelivered(sent += 4);
    SendUdp6(near6, kFar6, 7001, 200, 3);
    WaitDelivered(sent += 3);
    down(kNear, 5, 100);
    SendUdp(near4, kFar, 7001, 300, 2);
    WaitDelivered(sent += 2);

    // An address the network hands out while connected counts with no word from the program.
    ASSERT_TRUE(NetworkNamespaces::Run("ip addr add 198.18.0.3/24 dev rwk0"));
    ASSERT_TRUE(ListenersBecome("198.18.0.1 198.18.0.3 "));
    down("198.18.0.3", 6, 50);
    Settle();
    const Totals connected{Udp(100, 5) + Udp(50, 6) + Udp6(100, 4), Udp(300, 2) + Udp6(200, 3)};
    ExpectDayTotals(0, connected.down, connected.up);
    ExpectDayTotals(1, Udp(100, 5) + Udp(50, 6), Udp(300, 2));
    ExpectDayTotals(2, 0, 0);
    ExpectDayTotals(3, 0, 0);

    // Off the network: the interface and its addresses stay, and none of them counts for it.
    Connected(nullptr);
    down(kNear, 7, 100);
    net.InFar([&] { SendUdp6(far6, kNear6, 7000, 100, 2); });
    WaitDelivered(sent += 2);
    Settle();
    ExpectDayTotals(0, connected.down, connected.up);
    ExpectDayTotals(1, Udp(100, 5) + Udp(50, 6), Udp(300, 2));

    // Back on it: counted again.
    Connected("nm/hotspot");
    down(kNear, 1, 10);
    Settle();
    host->Stop();
    EXPECT_EQ(host->Datagrams(), sent) << "a datagram was delivered twice, or an extra one";
    ExpectDayTotals(0, connected.down + Udp(10, 1), connected.up);
    ExpectDayTotals(2, 0, 0);
}

} // namespace
