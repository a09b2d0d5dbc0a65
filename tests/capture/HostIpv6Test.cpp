// IPv6 through the one capture of the host: counted for the profiles of its interface.

#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;
using namespace std::chrono_literals;

// One step of an IPv6 case; `datagrams` is how many wire datagrams it puts on the wire.
struct Step6 {
    enum class Do {
        Down4,    // UDP from the far end to kNear
        Up4,      // UDP from kNear to the far end
        Down6,    // UDP from the far end to kNear6
        Up6,      // UDP from kNear6 to the far end
        Options6, // Down6 with an 8-byte destination-options header in front of UDP
        Solicit,  // the far end's neighbour solicitation for kNear6 (multicast) and the answer
        Join,     // a near socket joins a multicast group: the kernel's listener reports
        OnlyIpv6, // UDP over loopback between two sockets on kOnly6
        Between6, // UDP over loopback from kNear6 to kOnly6 (two interfaces: datagrams 2)
        SegmentedDown6, // Down6 sent as one UDP super-packet (UDP_SEGMENT) of `datagrams`
        SegmentedUp6,   // Up6 the same way
        Commands,       // `near` and `far` commands, then a pause; what they send is not known
    };
    Do what;
    int count = 1;
    std::size_t payload = 0;
    int datagrams = 1;             // per count
    const char* address = nullptr; // Down6's destination, kNear6 when null
    const char* near = "true";     // Commands
    const char* far = "true";
};

struct Ipv6Case {
    const char* name;
    std::vector<std::string> before; // near commands before the capture starts
    std::vector<std::tuple<std::string, std::string, std::string>> profiles; // name, ip, filter
    std::vector<Step6> steps;
    std::vector<Totals> totals; // expected day totals, per profile
    Totals overhead;            // expected header overhead of profile 0 (the selected one)
};

std::ostream& operator<<(std::ostream& out, const Ipv6Case& c) {
    return out << c.name;
}

class HostIpv6Test : public HostCaptureTest, public ::testing::WithParamInterface<Ipv6Case> {
  protected:
    HostIpv6Test() { withIpv6 = true; }
};

// The neighbour solicitation the far end sends for kNear6: to its solicited-node group, with
// the far end's link-layer address (24 bytes of message, 8 of option).
void SendSolicitation() {
    Fd raw(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    const sockaddr_in6 source = Endpoint6(kFar6, 0);
    ASSERT_EQ(bind(raw.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
    const int hops = 255; // neighbour discovery is accepted from the link only
    ASSERT_EQ(setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops), 0);
    const unsigned device = if_nametoindex("rwk1");
    ASSERT_EQ(setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &device, sizeof device), 0);
    std::array<std::uint8_t, 32> message{};
    message[0] = 135; // neighbour solicitation; the kernel fills in the checksum
    inet_pton(AF_INET6, kNear6, message.data() + 8);
    message[24] = 1; // source link-layer address option, 8 bytes
    message[25] = 1;
    const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(message.data() + 26, mac, sizeof mac);
    const sockaddr_in6 group = Endpoint6("ff02::1:ff00:1", 0);
    ASSERT_EQ(sendto(raw.get(), message.data(), message.size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(message.size()))
        << std::strerror(errno);
}

TEST_P(HostIpv6Test, CountsIpv6ForTheProfilesOfItsInterface) {
    const Ipv6Case& c = GetParam();
    for (const std::string& command : c.before) {
        ASSERT_TRUE(NetworkNamespaces::Run(command)) << command;
    }
    if (!c.before.empty()) {
        std::this_thread::sleep_for(1500ms); // the listener reports of new addresses pass
    }
    for (const auto& [name, ip, filter] : c.profiles) {
        Add(MakeProfile(name, ip, filter, 0));
    }
    // Receivers everywhere, so that no datagram draws an ICMP error that would count too.
    const Fd near7000 = BoundSocket(SOCK_DGRAM, "0.0.0.0", 7000); // kNear may be gone
    const Fd near6 = BoundSocket6(SOCK_DGRAM, "::", 7000);        // addresses added later too
    const auto [far4, far6] = net.InFar([] {
        return std::pair(BoundSocket(SOCK_DGRAM, kFar, 7001),
                         BoundSocket6(SOCK_DGRAM, kFar6, 7001));
    });
    StartHost();

    std::uint64_t sent = 0;
    std::vector<Fd> keep;
    for (const Step6& step : c.steps) {
        switch (step.what) {
        case Step6::Do::Down4:
            net.InFar([&] { SendUdp(far4, kNear, 7000, step.payload, step.count); });
            break;
        case Step6::Do::Up4:
            SendUdp(near7000, kFar, 7001, step.payload, step.count);
            break;
        case Step6::Do::Down6:
            net.InFar([&] {
                SendUdp6(far6, step.address != nullptr ? step.address : kNear6, 7000, step.payload,
                         step.count);
            });
            break;
        case Step6::Do::Commands:
            ASSERT_TRUE(NetworkNamespaces::Run(step.near)) << step.near;
            ASSERT_TRUE(net.RunFar(step.far)) << step.far;
            Settle(); // what the new address makes the kernel send is not counted below
            sent = host->Datagrams();
            continue;
        case Step6::Do::Up6:
            SendUdp6(near6, kFar6, 7001, step.payload, step.count);
            break;
        case Step6::Do::Options6:
            net.InFar([&] {
                // Pad1 x 2 and PadN of 4 bytes: the smallest destination-options header.
                const std::uint8_t options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
                ASSERT_EQ(
                    setsockopt(far6.get(), IPPROTO_IPV6, IPV6_DSTOPTS, options, sizeof options), 0)
                    << std::strerror(errno);
                SendUdp6(far6, kNear6, 7000, step.payload, step.count);
                setsockopt(far6.get(), IPPROTO_IPV6, IPV6_DSTOPTS, nullptr, 0);
            });
            break;
        case Step6::Do::Solicit:
            for (int i = 0; i < step.count; ++i) {
                net.InFar([] { SendSolicitation(); });
            }
            break;
        case Step6::Do::Join: {
            keep.push_back(Fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
            ipv6_mreq group{};
            inet_pton(AF_INET6, "ff02::1:2345", &group.ipv6mr_multiaddr);
            group.ipv6mr_interface = if_nametoindex("rwk0");
            ASSERT_EQ(
                setsockopt(keep.back().get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group),
                0)
                << std::strerror(errno);
            break;
        }
        case Step6::Do::SegmentedDown6:
        case Step6::Do::SegmentedUp6: {
            const bool down = step.what == Step6::Do::SegmentedDown6;
            const auto send = [&](const Fd& from, const char* to, std::uint16_t port) {
                const int size = static_cast<int>(step.payload);
                ASSERT_EQ(setsockopt(from.get(), IPPROTO_UDP, kUdpSegment, &size, sizeof size), 0)
                    << std::strerror(errno);
                SendUdp6(from, to, port, step.payload * static_cast<std::size_t>(step.datagrams),
                         step.count);
                const int off = 0;
                setsockopt(from.get(), IPPROTO_UDP, kUdpSegment, &off, sizeof off);
            };
            if (down) {
                net.InFar([&] { send(far6, kNear6, 7000); });
            } else {
                send(near6, kFar6, 7001);
            }
            break;
        }
        case Step6::Do::OnlyIpv6: {
            keep.push_back(BoundSocket6(SOCK_DGRAM, kOnly6, 7010));
            const Fd from = BoundSocket6(SOCK_DGRAM, kOnly6, 7011);
            SendUdp6(from, kOnly6, 7010, step.payload, step.count);
            break;
        }
        case Step6::Do::Between6: {
            keep.push_back(BoundSocket6(SOCK_DGRAM, kOnly6, 7012));
            const Fd from = BoundSocket6(SOCK_DGRAM, kNear6, 7013);
            SendUdp6(from, kOnly6, 7012, step.payload, step.count);
            break;
        }
        }
        sent += static_cast<std::uint64_t>(step.count * step.datagrams);
        WaitDelivered(sent);
    }
    Settle();
    host->Stop();
    EXPECT_EQ(host->Datagrams(), sent) << "a datagram was delivered twice, or an extra one";
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
        ExpectDayTotals(i, c.totals[i].down, c.totals[i].up);
    }
    EXPECT_EQ(meter.Pending().downOverhead, c.overhead.down);
    EXPECT_EQ(meter.Pending().upOverhead, c.overhead.up);
    EXPECT_EQ(meter.Pending().downBytes, c.totals.at(0).down);
    EXPECT_EQ(meter.Pending().upBytes, c.totals.at(0).up);
}

// Bytes of `count` UDP datagrams of `payload` bytes over IPv6, with `extra` bytes of extension
// headers.
constexpr double Udp6(std::size_t payload, int count, std::size_t extra = 0) {
    return static_cast<double>((payload + 48 + extra) * static_cast<std::size_t>(count));
}

// A datagram of 3000 UDP payload bytes over a 1500-byte link: fragments of 1448 + 1448 + 112
// bytes of the UDP datagram (3008 bytes), each behind the IPv6 and fragment headers (48).
constexpr double kFragmented = 3008 + 3 * 48;
// A neighbour solicitation or advertisement with its link-layer address option: 40 + 32.
constexpr double kNeighbourMessage = 72;
// A listener report (MLDv2) of one group: 40, hop-by-hop router alert 8, ICMPv6 8, record 20.
constexpr double kListenerReport = 76;

INSTANTIATE_TEST_SUITE_P(
    DualStack, HostIpv6Test,
    ::testing::Values(
        // "*.*.*.*" counts both families, an IPv6 prefix only IPv6, an IPv4 address only IPv4.
        Ipv6Case{"FiltersByFamily",
                 {},
                 {{"Default", kNear, "*.*.*.*"},
                  {"Ipv6Only", kNear, "fd00:198:18::/48"},
                  {"Ipv4Only", kNear, kFar},
                  {"OtherPrefix", kNear, "2001:db8::/32"},
                  {"All", "*", "*.*.*.*"},
                  {"AllIpv6Only", "*", "fd00:198:18::/48"}},
                 {{Step6::Do::Down4, 3, 100},
                  {Step6::Do::Up4, 2, 100},
                  {Step6::Do::Down6, 5, 100},
                  {Step6::Do::Up6, 4, 200}},
                 {{Udp(100, 3) + Udp6(100, 5), Udp(100, 2) + Udp6(200, 4)},
                  {Udp6(100, 5), Udp6(200, 4)},
                  {Udp(100, 3), Udp(100, 2)},
                  {0, 0},
                  {Udp(100, 3) + Udp6(100, 5), Udp(100, 2) + Udp6(200, 4)},
                  {Udp6(100, 5), Udp6(200, 4)}},
                 {28 * 3 + 48 * 5, 28 * 2 + 48 * 4}},
        // UDP segmentation offload in both directions: each super-packet is its wire datagrams.
        Ipv6Case{"UdpSuperPackets",
                 {"ethtool -K rwk0 tso on gso on gro on"},
                 {{"Default", kNear, "*.*.*.*"}},
                 {{Step6::Do::SegmentedUp6, 2, 1000, 5}, {Step6::Do::SegmentedDown6, 3, 500, 4}},
                 {{Udp6(500, 12), Udp6(1000, 10)}},
                 {48 * 12, 48 * 10}},
        Ipv6Case{"ExtensionHeaderAndFragments",
                 {},
                 {{"Default", kNear, "*.*.*.*"}},
                 {{Step6::Do::Options6, 3, 100}, {Step6::Do::Down6, 1, 3000, 3}},
                 {{Udp6(100, 3, 8) + kFragmented, 0}},
                 {48 * 3 + 48 * 3, 0}},
        // Received multicast counts as the received broadcast of IPv4 does (an upload: its
        // destination is none of the interface's addresses), sent ones as uploads.
        Ipv6Case{"NeighbourDiscoveryAndListenerReports",
                 {},
                 {{"Default", kNear, "*.*.*.*"}, {"All", "*", "*.*.*.*"}},
                 {{Step6::Do::Solicit, 2, 0, 2}, {Step6::Do::Join, 1, 0, 2}},
                 {{0, 4 * kNeighbourMessage + 2 * kListenerReport},
                  {0, 4 * kNeighbourMessage + 2 * kListenerReport}},
                 {0, 6 * 48}},
        // An address added while the capture runs is followed: a datagram to it is a download.
        // Only the far end's datagrams are counted (not the listener reports of the new
        // address).
        Ipv6Case{
            "AddressAddedAtRunTime",
            {},
            {{"Default", kNear, kFar6}},
            {{Step6::Do::Commands, 1, 0, 0, nullptr, "ip addr add fd00:198:18::7/64 dev rwk0 nodad",
              "ip -6 neigh replace fd00:198:18::7 lladdr 02:00:00:00:00:01 dev rwk1 nud "
              "permanent"},
             {Step6::Do::Down6, 2, 100, 1, "fd00:198:18::7"},
             {Step6::Do::Up6, 1, 100}},
            {{Udp6(100, 2), Udp6(100, 1)}},
            {48 * 2, 48}},
        // An address removed while the capture runs is no longer the interface's: the far
        // end's datagrams to it reach the host's link but count for no one (none delivered),
        // while those to the interface's remaining address still do.
        Ipv6Case{
            "AddressRemovedAtRunTime",
            {},
            {{"Default", kNear, kFar6}},
            {{Step6::Do::Commands, 1, 0, 0, nullptr, "ip addr add fd00:198:18::7/64 dev rwk0 nodad",
              "ip -6 neigh replace fd00:198:18::7 lladdr 02:00:00:00:00:01 dev rwk1 nud "
              "permanent"},
             {Step6::Do::Down6, 2, 100, 1, "fd00:198:18::7"},
             {Step6::Do::Commands, 1, 0, 0, nullptr, "ip addr del fd00:198:18::7/64 dev rwk0"},
             {Step6::Do::Down6, 3, 100, 0, "fd00:198:18::7"},
             {Step6::Do::Down6, 1, 100}},
            {{Udp6(100, 3), 0}},
            {48 * 3, 0}},
        // Two IPv4 addresses on one interface: its IPv6 datagrams are delivered once, and each
        // profile bound to either address counts them once.
        Ipv6Case{"TwoIpv4AddressesOnTheInterface",
                 {"ip addr add 198.18.0.5/32 dev rwk0"},
                 {{"Default", kNear, "*.*.*.*"},
                  {"Second", "198.18.0.5", "*.*.*.*"},
                  {"All", "*", "*.*.*.*"}},
                 {{Step6::Do::Down6, 2, 100}, {Step6::Do::Up6, 1, 100}},
                 {{Udp6(100, 2), Udp6(100, 1)},
                  {Udp6(100, 2), Udp6(100, 1)},
                  {Udp6(100, 2), Udp6(100, 1)}},
                 {48 * 2, 48}},
        // Seen on the bridge port and again on the bridge that holds the addresses: once.
        Ipv6Case{"AddressesOnABridgeWhosePortIsTheVeth",
                 {"ip addr flush dev rwk0", "ip link add rwkbr0 type bridge mcast_snooping 0",
                  "ip link set rwk0 master rwkbr0", "ip addr add 198.18.0.1/24 dev rwkbr0",
                  "ip addr add fd00:198:18::1/64 dev rwkbr0 nodad", "ip link set rwkbr0 up",
                  "ip -6 neigh replace fd00:198:18::2 lladdr 02:00:00:00:00:02 dev rwkbr0 nud "
                  "permanent"},
                 {{"Default", kNear, "*.*.*.*"}},
                 {{Step6::Do::Down6, 3, 100}, {Step6::Do::Up6, 2, 50}, {Step6::Do::Down4, 1, 100}},
                 {{Udp6(100, 3) + Udp(100, 1), Udp6(50, 2)}},
                 {48 * 3 + 28, 48 * 2}},
        // An interface without IPv4: its IPv6 traffic counts for "Default" alone.
        Ipv6Case{
            "InterfaceWithoutIpv4CountsForDefaultAlone",
            {"ip link add rwk4 type veth peer name rwk5",
             "ip addr add fd00:198:19::1/64 dev rwk4 nodad", "ip link set rwk5 up",
             "ip link set rwk4 up"},
            {{"Default", kNear, "*.*.*.*"}, {"Office", kNear, "*.*.*.*"}, {"All", "*", "*.*.*.*"}},
            {{Step6::Do::OnlyIpv6, 3, 100}, {Step6::Do::Down6, 1, 100}},
            {{Udp6(100, 4), 0}, {Udp6(100, 1), 0}, {Udp6(100, 4), 0}},
            {48 * 4, 0}},
        // Between two interfaces of the host: "Default" counts it as the sender's profile on
        // rwk0 and again on rwk4 (it alone counts for an interface without IPv4), "All" once,
        // as a download.
        Ipv6Case{"AllAddressesBetweenTwoInterfaces",
                 {"ip link add rwk4 type veth peer name rwk5",
                  "ip addr add fd00:198:19::1/64 dev rwk4 nodad", "ip link set rwk5 up",
                  "ip link set rwk4 up"},
                 {{"Default", kNear, "*.*.*.*"}, {"All", "*", "*.*.*.*"}},
                 {{Step6::Do::Between6, 3, 100, 2}},
                 {{Udp6(100, 3), Udp6(100, 3)}, {Udp6(100, 3), 0}},
                 {48 * 3, 48 * 3}},
        // A host without IPv4: "Default" still counts its IPv6 traffic, the others nothing.
        Ipv6Case{
            "HostWithoutIpv4",
            {"ip addr del 198.18.0.1/24 dev rwk0"},
            {{"Default", kNear, "*.*.*.*"}, {"Office", kNear, "*.*.*.*"}, {"All", "*", "*.*.*.*"}},
            {{Step6::Do::Down6, 2, 100}, {Step6::Do::Up6, 1, 50}},
            {{Udp6(100, 2), Udp6(50, 1)}, {0, 0}, {Udp6(100, 2), Udp6(50, 1)}},
            {48 * 2, 48}}),
    [](const auto& info) { return std::string(info.param.name); });

// TCP over IPv6 with the offloads on, each direction: GRO and TSO super-packets reach the
// windows' process as one record each and count as their wire datagrams, with the overhead
// of IPv6 and TCP (60 bytes) for each.
class HostIpv6BulkTest : public HostCaptureTest, public ::testing::WithParamInterface<BulkCase> {
  protected:
    HostIpv6BulkTest() { withIpv6 = true; }
};

TEST_P(HostIpv6BulkTest, SuperPacketsCountAsTheirWireDatagrams) {
    Offloads("on");
    Add(MakeProfile("Default", kNear, "fd00:198:18::/64", 0));
    StartHost();
    constexpr std::size_t kBytes = 16u << 20;
    const bool nearSends = GetParam().nearSends;
    const Fd server = BoundSocket6(SOCK_STREAM, kNear6, 7300);
    ASSERT_EQ(listen(server.get(), 1), 0);
    const Fd client = net.InFar([] { return BoundSocket6(SOCK_STREAM, kFar6, 7301); });
    const sockaddr_in6 target = Endpoint6(kNear6, 7300);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    const Fd accepted(accept(server.get(), nullptr, nullptr));
    const int sender = nearSends ? accepted.get() : client.get();
    const int receiver = nearSends ? client.get() : accepted.get();
    Stream(sender, receiver, kBytes);
    const auto [down, up] = QuietSent(client.get(), accepted.get());
    WaitDelivered(down.segments + up.segments);
    Settle();
    host->Stop();
    EXPECT_EQ(host->KernelDrops(), 0u);
    EXPECT_EQ(host->Datagrams(), down.segments + up.segments);
    EXPECT_LT(host->Frames() * 2, host->Datagrams()) << "the offloads made no super-packets";
    // IPv6 headers are 20 bytes longer than IPv4's on every segment.
    const auto wire = [](const TcpSent& sent) {
        return static_cast<double>(sent.IpBytes() + 20 * sent.segments);
    };
    const Totals totals = DayTotals(0);
    const double bulk = nearSends ? totals.up : totals.down;
    EXPECT_NEAR(bulk, wire(nearSends ? up : down), 0.005 * bulk);
    // Acknowledgements may carry SACK blocks after a loss on the veth, so they are compared
    // only inside the sum of both directions, where the data side dominates.
    const double both = wire(up) + wire(down);
    EXPECT_NEAR(totals.down + totals.up, both, 0.005 * both);
    EXPECT_EQ(meter.Pending().downOverhead, 60.0f * static_cast<float>(down.segments));
    EXPECT_EQ(meter.Pending().upOverhead, 60.0f * static_cast<float>(up.segments));
}

INSTANTIATE_TEST_SUITE_P(Directions, HostIpv6BulkTest,
                         ::testing::Values(BulkCase{"download_gro", false},
                                           BulkCase{"upload_tso", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
