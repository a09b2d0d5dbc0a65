/*
 * Builds routing dumps byte by byte in memory, then checks what RouteMessages keeps of them and
 * which networks GatewayNetworks::Identify derives from that. Attribute makes the innermost
 * pieces, Route, Neighbour and Link put them behind their fixed headers, and Message wraps the
 * result in a netlink header. Join strings whole messages into one buffer, as one read from the
 * kernel may hold several. No socket is opened, so the tests need neither privileges nor a
 * particular network setup.
 */
#include <cstring>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "networks/GatewayNetworks.h"
#include "networks/RouteMessages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the bytes, then pads with zeros to the next multiple of 4, as netlink aligns headers and
// attributes: 7 bytes become (7 + 3) & ~3 = 8. The rounding is of the whole vector, so it is right
// only while `out` begins at an aligned place.
void Put(Bytes& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    out.resize((out.size() + 3) & ~std::size_t{3});
}

// The length field counts the 4-byte header and the value but not the padding: a 6-byte hardware
// address gives length 10 in 12 bytes. A reader has to round up to find the next attribute.
Bytes Attribute(std::uint16_t type, const Bytes& value) {
    const auto length = static_cast<std::uint16_t>(4 + value.size());
    Bytes out(4);
    std::memcpy(out.data(), &length, 2);
    std::memcpy(out.data() + 2, &type, 2);
    Put(out, value.data(), value.size());
    return out;
}

// Copied in the host's byte order, which is how netlink carries its integers.
Bytes U32(std::uint32_t value) {
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

// One netlink message of `type` around `body` (the fixed header, then attributes).
Bytes Message(std::uint16_t type, const Bytes& body) {
    nlmsghdr header{};
    // The length covers header and body; in a joined buffer it is what leads the reader to the
    // next message.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = type;
    Bytes out;
    Put(out, &header, sizeof header);
    Put(out, body.data(), body.size());
    return out;
}

// Adds no padding of its own, so each part must already end on a multiple of 4, as the results of
// Attribute and Message do here.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A destination length of 0 makes a default route; 24 makes a route to one subnet. The type is
// fixed to unicast.
Bytes Route(std::uint8_t family, std::uint8_t table, std::uint8_t destinationLength,
            const Bytes& attributes) {
    rtmsg header{};
    header.rtm_family = family;
    header.rtm_dst_len = destinationLength;
    header.rtm_table = table;
    header.rtm_type = RTN_UNICAST;
    Bytes body;
    Put(body, &header, sizeof header);
    body.insert(body.end(), attributes.begin(), attributes.end());
    return Message(RTM_NEWROUTE, body);
}

// Always an IPv4 entry. An empty `hardware` still writes the attribute, with length 4 and no
// value, so a test can tell an address that is present but empty from a state that rules the entry
// out.
Bytes Neighbour(std::int32_t ifindex, std::uint16_t state, const Bytes& address,
                const Bytes& hardware) {
    ndmsg header{};
    header.ndm_family = AF_INET;
    header.ndm_ifindex = ifindex;
    header.ndm_state = state;
    Bytes body;
    Put(body, &header, sizeof header);
    const Bytes attributes = Join({Attribute(NDA_DST, address), Attribute(NDA_LLADDR, hardware)});
    body.insert(body.end(), attributes.begin(), attributes.end());
    return Message(RTM_NEWNEIGH, body);
}

Bytes Link(std::int32_t ifindex, std::uint16_t type, const char* name) {
    ifinfomsg header{};
    header.ifi_index = ifindex;
    header.ifi_type = type;
    Bytes body;
    Put(body, &header, sizeof header);
    // The name travels with its terminating NUL, hence the one byte more than strlen.
    const Bytes attribute = Attribute(IFLA_IFNAME, Bytes(name, name + std::strlen(name) + 1));
    body.insert(body.end(), attribute.begin(), attribute.end());
    return Message(RTM_NEWLINK, body);
}

const Bytes kGateway = {192, 0, 2, 1};
const Bytes kGatewayMac = {0x02, 0x00, 0x5e, 0x10, 0x00, 0xab};

Bytes DefaultVia(std::int32_t ifindex, const Bytes& gateway, std::uint32_t metric = 0) {
    return Route(AF_INET, RT_TABLE_MAIN, 0,
                 Join({Attribute(RTA_OIF, U32(static_cast<std::uint32_t>(ifindex))),
                       Attribute(RTA_GATEWAY, gateway), Attribute(RTA_PRIORITY, U32(metric))}));
}

// Only default unicast routes of the main table count; only neighbours whose hardware address
// is current.
TEST(RouteMessages, KeepsDefaultRoutesAndCurrentNeighbours) {
    // Each dropped entry breaks one rule: interface 3 is in the local table, interface 4 has a /24
    // destination. The incomplete and failed neighbours carry a hardware address all the same, so
    // only their state can rule them out, while the stale one has a usable state but no address.
    RouteMessages dumps;
    const Bytes buffer = Join({
        DefaultVia(2, kGateway, 100),
        Route(AF_INET, RT_TABLE_LOCAL, 0, Attribute(RTA_OIF, U32(3))),
        Route(AF_INET, RT_TABLE_MAIN, 24, Attribute(RTA_OIF, U32(4))),
        // The table in an attribute wins over the header's (tables past 255).
        Route(AF_INET, RT_TABLE_UNSPEC, 0,
              Join({Attribute(RTA_TABLE, U32(RT_TABLE_MAIN)), Attribute(RTA_OIF, U32(5))})),
        Neighbour(2, NUD_REACHABLE, kGateway, kGatewayMac),
        Neighbour(2, NUD_INCOMPLETE, {192, 0, 2, 9}, kGatewayMac),
        Neighbour(2, NUD_FAILED, {192, 0, 2, 8}, kGatewayMac),
        Neighbour(2, NUD_STALE, {192, 0, 2, 7}, {}),
        Message(NLMSG_DONE, U32(0)),
    });
    EXPECT_EQ(dumps.Add(buffer), RouteMessages::Step::Done);
    ASSERT_EQ(dumps.routes.size(), 2u);
    EXPECT_EQ(dumps.routes[0].ifindex, 2);
    EXPECT_EQ(dumps.routes[0].gateway, kGateway);
    EXPECT_EQ(dumps.routes[0].metric, 100u);
    EXPECT_EQ(dumps.routes[1].ifindex, 5);
    // A default route without a gateway attribute is kept with an empty gateway; Identify needs it
    // for links such as ppp0.
    EXPECT_TRUE(dumps.routes[1].gateway.empty());
    ASSERT_EQ(dumps.neighbours.size(), 1u);
    EXPECT_EQ(dumps.neighbours[0].hardware, kGatewayMac);
}

// Bytes that claim more than arrived are never read: a message longer than the buffer fails the
// dump, an attribute longer than its message ends that message's walk.
TEST(RouteMessages, CutBuffersAreNeverReadPast) {
    // 52 bytes: 16 of message header, 12 of route header and three attributes of 8. Cutting 4
    // leaves 48 behind a header that claims 52.
    const Bytes whole = DefaultVia(2, kGateway);
    struct Case {
        const char* what;
        Bytes buffer;
        RouteMessages::Step step;
        std::size_t routes;
    };
    Bytes longAttribute = whole;
    // The first attribute (after the 16-byte message and 12-byte route headers) claims 200.
    longAttribute[28] = 200;
    // Three bytes are framed correctly, as length 7 padded to 8, but are no IPv4 address: the
    // route stays and its gateway is left empty.
    Bytes shortGateway = DefaultVia(2, {192, 0, 2});
    // Failed is for a message that does not fit the buffer, or an error from the kernel. A
    // complete message with unusable contents is passed over and the answer is More: 8 bytes of
    // body cannot hold the 12-byte route header, yet the next message can still be found. An empty
    // buffer is More too, since nothing ended the dump.
    const Case cases[] = {
        {"message cut", Bytes(whole.begin(), whole.end() - 4), RouteMessages::Step::Failed, 0},
        {"header cut", Bytes(whole.begin(), whole.begin() + 10), RouteMessages::Step::Failed, 0},
        {"route header cut", Message(RTM_NEWROUTE, Bytes(8, 0)), RouteMessages::Step::More, 0},
        {"attribute too long", longAttribute, RouteMessages::Step::More, 0},
        {"gateway of the wrong size", shortGateway, RouteMessages::Step::More, 1},
        {"error message", Message(NLMSG_ERROR, U32(static_cast<std::uint32_t>(-1))),
         RouteMessages::Step::Failed, 0},
        {"empty", {}, RouteMessages::Step::More, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, because Add collects routes across calls and earlier ones
        // would spoil the counts.
        RouteMessages dumps;
        EXPECT_EQ(dumps.Add(c.buffer), c.step);
        ASSERT_EQ(dumps.routes.size(), c.routes);
        if (c.routes > 0) {
            EXPECT_TRUE(dumps.routes[0].gateway.empty());
        }
    }
}

// Takes the place of the lookup of an interface's type, so that Identify does not depend on the
// interfaces of the machine running the test.
NetworkIdentity::Type AsEthernet(const std::string&, std::uint16_t) {
    return NetworkIdentity::Type::Ethernet;
}

// Drops the Step that Add returns; the buffer passed here has no closing NLMSG_DONE, and the lists
// are filled without it.
RouteMessages Decoded(const Bytes& buffer) {
    RouteMessages dumps;
    dumps.Add(buffer);
    return dumps;
}

TEST(GatewayNetworks, OneNetworkPerInterfaceByItsGateway) {
    const Bytes gateway2 = {192, 0, 2, 2};
    const Bytes mac2 = {0x02, 0, 0, 0, 0, 0x02};
    // Sixteen equal bytes are enough for an address here: it only has to match between the routes
    // and the neighbour entry.
    const Bytes gateway6(16, 0xfe);
    const Bytes mac6 = {0x02, 0, 0, 0, 0, 0x06};
    const Bytes v6Route =
        Route(AF_INET6, RT_TABLE_MAIN, 0,
              Join({Attribute(RTA_OIF, U32(2)), Attribute(RTA_GATEWAY, gateway6)}));
    // Written out by hand because Neighbour always sets the IPv4 family.
    ndmsg v6Header{};
    v6Header.ndm_family = AF_INET6;
    v6Header.ndm_ifindex = 4;
    v6Header.ndm_state = NUD_STALE;
    Bytes v6Body;
    Put(v6Body, &v6Header, sizeof v6Header);
    for (const Bytes& a : {Attribute(NDA_DST, gateway6), Attribute(NDA_LLADDR, mac6)}) {
        v6Body.insert(v6Body.end(), a.begin(), a.end());
    }
    const Bytes v6RouteOn4 =
        Route(AF_INET6, RT_TABLE_MAIN, 0,
              Join({Attribute(RTA_OIF, U32(4)), Attribute(RTA_GATEWAY, gateway6)}));
    const RouteMessages dumps = Decoded(Join({
        Link(2, ARPHRD_ETHER, "eth0"),
        Link(3, ARPHRD_ETHER, "wlan0"),
        Link(4, ARPHRD_ETHER, "usb0"),
        Link(5, ARPHRD_PPP, "ppp0"),
        Link(6, ARPHRD_ETHER, "eth1"),
        // eth0: IPv4 wins over IPv6, and the lower metric among IPv4 routes.
        v6Route,
        DefaultVia(2, gateway2, 600),
        DefaultVia(2, kGateway, 100),
        Neighbour(2, NUD_REACHABLE, kGateway, kGatewayMac),
        Neighbour(2, NUD_REACHABLE, gateway2, mac2),
        // wlan0: its gateway not yet resolved.
        DefaultVia(3, gateway2),
        // usb0: IPv6 only.
        v6RouteOn4,
        Message(RTM_NEWNEIGH, v6Body),
        // ppp0: straight out of a device without a link layer.
        Route(AF_INET, RT_TABLE_MAIN, 0, Attribute(RTA_OIF, U32(5))),
        // eth1: straight out of a shared link names no network.
        Route(AF_INET, RT_TABLE_MAIN, 0, Attribute(RTA_OIF, U32(6))),
    }));
    const std::vector<NetworkIdentity> networks = GatewayNetworks::Identify(dumps, AsEthernet);
    // Five interfaces have default routes but only three give a network: wlan0 and eth1 have no
    // hardware address to be known by, while ppp0 is known by its interface name alone.
    ASSERT_EQ(networks.size(), 3u);
    EXPECT_EQ(networks[0].id, "gateway/eth0/02:00:5e:10:00:ab");
    EXPECT_EQ(networks[0].interfaceName, "eth0");
    EXPECT_EQ(networks[0].ifindex, 2);
    // Identify leaves the name empty and the metering unknown; it works from the dumps alone.
    EXPECT_EQ(networks[0].name, "");
    EXPECT_EQ(networks[0].metered, NetworkIdentity::Metered::Unknown);
    EXPECT_EQ(networks[1].id, "gateway/usb0/02:00:00:00:00:06");
    EXPECT_EQ(networks[2].id, "link/ppp0");
}

} // namespace
