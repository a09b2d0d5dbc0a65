// The one capture of the host (the capture program and the listeners) follows the addresses the
// host holds, and counts each datagram once for the profiles of the addresses it belongs to.

#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;
using namespace std::chrono_literals;

struct Step {
    enum class Do { Near, Far, Listeners, Down, Up, Broadcast, Between };
    Do what;
    std::string text; // a command, the expected listener list, or the near address
    int count = 0;    // datagrams sent
    std::size_t payload = 0;
    std::string to; // Between's receiving address
};

Step Near(std::string command) {
    return {Step::Do::Near, std::move(command), 0, 0, {}};
}
Step Far(std::string command) {
    return {Step::Do::Far, std::move(command), 0, 0, {}};
}
Step Listeners(std::string addresses) {
    return {Step::Do::Listeners, std::move(addresses), 0, 0, {}};
}
// `count` UDP datagrams from the far end to `address`, port 7000.
Step Down(std::string address, int count, std::size_t payload) {
    return {Step::Do::Down, std::move(address), count, payload, {}};
}
// `count` UDP datagrams from `address` to the far end.
Step Up(std::string address, int count, std::size_t payload) {
    return {Step::Do::Up, std::move(address), count, payload, {}};
}
// `count` UDP datagrams from one near address to another, inside the host (over loopback).
Step Between(std::string from, std::string to, int count, std::size_t payload) {
    return {Step::Do::Between, std::move(from), count, payload, std::move(to)};
}
// `count` UDP datagrams from the far end to the subnet's broadcast address.
Step Broadcast(int count, std::size_t payload) {
    return {Step::Do::Broadcast, "198.18.0.255", count, payload, {}};
}

struct FollowCase {
    const char* name;
    std::vector<std::string> before;  // near commands before the start-up address list
    std::vector<std::string> between; // after the list was read, before the listeners start
    std::vector<std::pair<std::string, std::string>> profiles; // name and ip; all match all
    std::vector<Step> steps;
    std::vector<Totals> totals; // expected day totals, per profile
    std::string defaultIp;      // "Default"'s ip at the end
};

std::ostream& operator<<(std::ostream& out, const FollowCase& c) {
    return out << c.name;
}

class HostFollowTest : public HostCaptureTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(HostFollowTest, CountsEachDatagramOnceForTheAddressesTheHostHoldsNow) {
    const FollowCase& c = GetParam();
    for (const std::string& command : c.before) {
        ASSERT_TRUE(NetworkNamespaces::Run(command)) << command;
    }
    for (const auto& [name, ip] : c.profiles) {
        Add(MakeProfile(name, ip, "*.*.*.*", 0));
    }
    // Receivers everywhere, so that no datagram draws an ICMP error that would count too.
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    std::vector<Fd> nearSockets;
    StartHost(c.between);

    std::uint64_t sent = 0;
    for (const Step& step : c.steps) {
        switch (step.what) {
        case Step::Do::Near:
            ASSERT_TRUE(NetworkNamespaces::Run(step.text)) << step.text;
            break;
        case Step::Do::Far:
            ASSERT_TRUE(net.RunFar(step.text)) << step.text;
            break;
        case Step::Do::Listeners:
            EXPECT_TRUE(ListenersBecome(step.text));
            break;
        case Step::Do::Down:
        case Step::Do::Broadcast: {
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.text.c_str(), 7000));
            net.InFar([&] {
                const int one = 1;
                setsockopt(far7001.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
                SendUdp(far7001, step.text.c_str(), 7000, step.payload, step.count);
            });
            sent += static_cast<std::uint64_t>(step.count);
            WaitDelivered(sent);
            break;
        }
        case Step::Do::Up:
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.text.c_str(), 7002));
            SendUdp(nearSockets.back(), kFar, 7001, step.payload, step.count);
            sent += static_cast<std::uint64_t>(step.count);
            WaitDelivered(sent);
            break;
        case Step::Do::Between:
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.to.c_str(), 7004));
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.text.c_str(), 7005));
            SendUdp(nearSockets.back(), step.to.c_str(), 7004, step.payload, step.count);
            // Delivered to the listeners of both addresses, once each.
            sent += 2 * static_cast<std::uint64_t>(step.count);
            WaitDelivered(sent);
            break;
        }
    }
    Settle();
    host->Stop();
    EXPECT_EQ(host->Datagrams(), sent) << "a datagram was delivered twice";
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
        ExpectDayTotals(i, c.totals[i].down, c.totals[i].up);
    }
    EXPECT_EQ(DefaultIp(), c.defaultIp);
    EXPECT_EQ(endedCalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HostFollowTest,
    ::testing::Values(
        FollowCase{"NoAddressAtStartThenALease",
                   {"ip addr flush dev rwk0"},
                   {},
                   {{"Default", ""}, {"All", "*"}},
                   {Listeners(""), Near("ip addr add 198.18.0.1/24 dev rwk0"),
                    Listeners("198.18.0.1 "), Down("198.18.0.1", 5, 100)},
                   {{Udp(100, 5), 0}, {Udp(100, 5), 0}},
                   "198.18.0.1"},
        FollowCase{
            "AddressChanges",
            {},
            {},
            {{"Default", "198.18.0.1"}, {"Office", "198.18.0.1"}, {"All", "*"}},
            {Down("198.18.0.1", 3, 100),
             Near("ip addr del 198.18.0.1/24 dev rwk0 && "
                  "ip addr add 198.18.0.7/24 dev rwk0"),
             Listeners("198.18.0.7 "), Down("198.18.0.7", 4, 200)},
            {{Udp(100, 3) + Udp(200, 4), 0}, {Udp(100, 3), 0}, {Udp(100, 3) + Udp(200, 4), 0}},
            "198.18.0.7"},
        // "Office" counts only while the host holds its address; "Default" follows the host to
        // 198.18.0.9 and then counts that address's datagrams, none of 198.18.0.1's.
        FollowCase{"RemovedAndBroughtBack",
                   {"ip addr add 198.18.0.9/32 dev rwk0"},
                   {},
                   {{"Default", "198.18.0.1"}, {"Office", "198.18.0.1"}},
                   {Down("198.18.0.1", 2, 100), Near("ip addr del 198.18.0.1/24 dev rwk0"),
                    Listeners("198.18.0.9 "), Down("198.18.0.9", 3, 100),
                    Near("ip addr add 198.18.0.1/24 dev rwk0"), Listeners("198.18.0.9 198.18.0.1 "),
                    Down("198.18.0.1", 4, 100)},
                   {{Udp(100, 2) + Udp(100, 3), 0}, {Udp(100, 2) + Udp(100, 4), 0}},
                   "198.18.0.9"},
        // Without multicast snooping, so that the bridge sends no IGMP report of its own.
        FollowCase{"AddressOnABridgeWhosePortIsTheVeth",
                   {"ip addr flush dev rwk0", "ip link add rwkbr0 type bridge mcast_snooping 0",
                    "ip link set rwk0 master rwkbr0", "ip addr add 198.18.0.1/24 dev rwkbr0",
                    "ip link set rwkbr0 up"},
                   {},
                   {{"Default", "198.18.0.1"}},
                   {Listeners("198.18.0.1 "), Down("198.18.0.1", 6, 100), Up("198.18.0.1", 2, 50)},
                   {{Udp(100, 6), Udp(50, 2)}},
                   "198.18.0.1"},
        // The same for a profile bound to every address: a broadcast is addressed to none.
        FollowCase{"ReceivedBroadcastCountsAsUpload",
                   {},
                   {},
                   {{"Default", "198.18.0.1"}, {"All", "*"}},
                   {Broadcast(3, 100), Down("198.18.0.1", 1, 100)},
                   {{Udp(100, 1), Udp(100, 3)}, {Udp(100, 1), Udp(100, 3)}},
                   "198.18.0.1"},
        // 198.18.1.1 lives on a second veth; its datagrams arrive on rwk0 all the same.
        FollowCase{"TwoAddressesOnTwoInterfaces",
                   {"ip link add rwk2 type veth peer name rwk3", "ip link set rwk3 up",
                    "ip link set rwk2 up", "ip addr add 198.18.1.1/24 dev rwk2"},
                   {},
                   {{"Default", "198.18.0.1"}, {"Second", "198.18.1.1"}, {"All", "*"}},
                   {Far("ip route add 198.18.1.0/24 via 198.18.0.1"),
                    Listeners("198.18.0.1 198.18.1.1 "), Down("198.18.0.1", 2, 100),
                    Down("198.18.1.1", 3, 200)},
                   {{Udp(100, 2), 0}, {Udp(200, 3), 0}, {Udp(100, 2) + Udp(200, 3), 0}},
                   "198.18.0.1"},
        // A second address on the same interface: each profile counts only its own address's
        // datagrams, "Default" (on the first) included; "All" counts every datagram once.
        FollowCase{"TwoAddressesOnOneInterface",
                   {"ip addr add 198.18.0.3/24 dev rwk0"},
                   {},
                   {{"Default", "198.18.0.1"},
                    {"One", "198.18.0.1"},
                    {"Three", "198.18.0.3"},
                    {"All", "*"}},
                   {Listeners("198.18.0.1 198.18.0.3 "), Down("198.18.0.3", 5, 100),
                    Up("198.18.0.3", 4, 200), Down("198.18.0.1", 2, 100), Up("198.18.0.1", 3, 50)},
                   {{Udp(100, 2), Udp(50, 3)},
                    {Udp(100, 2), Udp(50, 3)},
                    {Udp(100, 5), Udp(200, 4)},
                    {Udp(100, 5) + Udp(100, 2), Udp(200, 4) + Udp(50, 3)}},
                   "198.18.0.1"},
        // Inside the host, from one local address to another: an upload for the sender's
        // profiles and a download for the receiver's, once each (loopback's second copy counts
        // for no one); for "All", once, a download.
        FollowCase{"BetweenTwoLocalAddresses",
                   {"ip addr add 198.18.0.3/24 dev rwk0"},
                   {},
                   {{"Default", "198.18.0.1"},
                    {"One", "198.18.0.1"},
                    {"Three", "198.18.0.3"},
                    {"All", "*"}},
                   {Listeners("198.18.0.1 198.18.0.3 "),
                    Between("198.18.0.1", "198.18.0.3", 4, 100),
                    Between("198.18.0.3", "198.18.0.1", 2, 300)},
                   {{Udp(300, 2), Udp(100, 4)},
                    {Udp(300, 2), Udp(100, 4)},
                    {Udp(100, 4), Udp(300, 2)},
                    {Udp(100, 4) + Udp(300, 2), 0}},
                   "198.18.0.1"},
        // An address on the bridge and a second one on its port: the port shows its own
        // address's frames and the bridge shows them again; each counts once, for its address.
        FollowCase{"BridgeAddressAndAnAddressOnItsPort",
                   {"ip addr flush dev rwk0", "ip link add rwkbr0 type bridge mcast_snooping 0",
                    "ip link set rwk0 master rwkbr0", "ip addr add 198.18.0.1/24 dev rwkbr0",
                    "ip addr add 198.18.0.3/32 dev rwk0", "ip link set rwkbr0 up"},
                   {},
                   {{"Default", "198.18.0.1"}, {"Port", "198.18.0.3"}, {"All", "*"}},
                   {Listeners("198.18.0.3 198.18.0.1 "), Down("198.18.0.1", 6, 100),
                    Up("198.18.0.1", 2, 50), Down("198.18.0.3", 3, 200), Up("198.18.0.3", 1, 70)},
                   {{Udp(100, 6), Udp(50, 2)},
                    {Udp(200, 3), Udp(70, 1)},
                    {Udp(100, 6) + Udp(200, 3), Udp(50, 2) + Udp(70, 1)}},
                   "198.18.0.1"},
        FollowCase{"AddressAddedWhileStarting",
                   {},
                   {"ip addr add 198.18.0.5/32 dev rwk0"},
                   {{"Default", "198.18.0.1"}, {"Late", "198.18.0.5"}},
                   {Listeners("198.18.0.1 198.18.0.5 "), Down("198.18.0.5", 2, 100)},
                   {{0, 0}, {Udp(100, 2), 0}},
                   "198.18.0.1"},
        // "Default" bound to every address follows the host already: it keeps "*" and counts
        // the datagrams of whatever addresses the host holds.
        FollowCase{"DefaultOnAllAddressesStaysThere",
                   {},
                   {},
                   {{"Default", "*"}},
                   {Down("198.18.0.1", 2, 100),
                    Near("ip addr del 198.18.0.1/24 dev rwk0 && "
                         "ip addr add 198.18.0.7/24 dev rwk0"),
                    Listeners("198.18.0.7 "), Up("198.18.0.7", 3, 200)},
                   {{Udp(100, 2), Udp(200, 3)}},
                   "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// A VPN's tunnel: a TUN device has no link-layer header (its frames begin with the IPv4
// header) and a point-to-point address, whose IFA_ADDRESS is the peer's. The test holds the
// tunnel's descriptor and plays the VPN program: what it writes arrives on the tunnel, what
// the host routes into the tunnel is read from it and goes nowhere else; each tunnelled
// datagram travels, encrypted, in a UDP datagram between the near and far ends of the veth.
// The tunnel's profiles count the tunnelled datagrams, the veth address's profiles (what the
// provider bills) the datagrams that carry them, and neither counts the other's; a profile
// bound to every address counts the carriers alone.
TEST_F(HostCaptureTest, TunnelWithoutALinkHeaderCountsForItsPointToPointAddress) {
    constexpr const char* kTunnel = "198.19.0.1";
    constexpr const char* kTunnelPeer = "198.19.0.2";
    Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (tun.get() < 0) {
        GTEST_SKIP() << "no /dev/net/tun: " << std::strerror(errno);
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "rwktun0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
    ASSERT_TRUE(NetworkNamespaces::Run(std::string("ip addr add ") + kTunnel + " peer " +
                                       kTunnelPeer + " dev rwktun0 && ip link set rwktun0 up"));
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    Add(MakeProfile("Vpn", kTunnel, "*.*.*.*", 0));
    Add(MakeProfile("Peer", kTunnelPeer, "*.*.*.*", 0));
    Add(MakeProfile("All", "*", "*.*.*.*", 0));
    StartHost();
    EXPECT_TRUE(ListenersBecome("198.18.0.1 198.19.0.1 "));

    // Down: 4 datagrams of 100 bytes the VPN program hands to the host (IPv4 + UDP without a
    // checksum, which IPv4 allows); a socket takes them, so no ICMP error answers.
    const Fd tunnel7000 = BoundSocket(SOCK_DGRAM, kTunnel, 7000);
    TestPacket packet;
    packet.source = kTunnelPeer;
    packet.sourcePort = 8001;
    packet.destination = kTunnel;
    packet.destinationPort = 7000;
    packet.protocol = 17;
    packet.length = 128;
    const std::vector<std::uint8_t> datagram = packet.Bytes();
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    net.InFar([&] { SendUdp(far7001, kNear, 7000, 160, 4); }); // the carriers, 4 x 188
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(write(tun.get(), datagram.data(), datagram.size()), 128) << std::strerror(errno);
    }
    EXPECT_TRUE(WaitUntil([&] {
        std::uint8_t in[256];
        return recv(tunnel7000.get(), in, sizeof in, MSG_DONTWAIT) == 100;
    })) << "the host did not take the tunnel's datagrams";
    // Up: 3 datagrams of 50 bytes into the tunnel, read back by the VPN program.
    SendUdp(tunnel7000, kTunnelPeer, 7001, 50, 3);
    int readBack = 0;
    EXPECT_TRUE(WaitUntil([&] {
        std::uint8_t out[256];
        while (read(tun.get(), out, sizeof out) == 78) {
            ++readBack;
        }
        return readBack == 3;
    })) << readBack
        << " of 3 datagrams left through the tunnel";
    SendUdp(near7000, kFar, 7001, 110, 3); // their carriers, 3 x 138
    ExpectDelivered(14);

    ExpectDayTotals(0, 4 * 188, 3 * 138);
    ExpectDayTotals(1, 4 * 128, 3 * 78);
    ExpectDayTotals(2, 0, 0); // the peer's address is not the host's
    // Every address but the tunnel's: the carriers alone, as the provider bills them.
    ExpectDayTotals(3, 4 * 188, 3 * 138);
    EXPECT_EQ(host->KernelDrops(), 0u);
}

} // namespace
