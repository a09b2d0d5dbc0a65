// The profiles' accounting reports each profile's counted bytes to an attribution sink: the same
// bytes as its day totals, on the same day, with the flow seen from that profile's side.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/AddressMonitor.h"
#include "capture/AttributionSink.h"
#include "capture/FlowKey.h"
#include "capture/ProfileAccounting.h"
#include "capture/RateMeter.h"
#include "packets/Ipv6Header.h"
#include "packets/WireSegments.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/capture/TestPackets.h"

namespace {

struct Call {
    std::size_t profile;
    FlowKey flow;
    std::uint32_t bytes;
    bool isDown;
    CalendarDay day;
};

class RecordingSink final : public AttributionSink {
  public:
    void Count(std::size_t profile, const FlowKey& flow, std::uint32_t bytes, bool isDown,
               CalendarDay day) override {
        calls.push_back({profile, flow, bytes, isDown, day});
    }
    std::vector<Call> calls;
};

std::uint32_t HostOrder(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return ntohl(address.s_addr);
}

std::array<std::uint8_t, 16> Address(int family, const char* text) {
    std::array<std::uint8_t, 16> bytes{};
    inet_pton(family, text, bytes.data());
    return bytes;
}

Profile Everything(const std::string& name, const std::string& ip, long port = 0) {
    Profile profile;
    profile.SetName(name);
    profile.SetIp(ip);
    profile.AddIpFilter("*.*.*.*", true);
    profile.AddPortFilter(true, port);
    return profile;
}

// Each profile's day cells, by (year, month index, day index).
std::map<std::tuple<int, int, int>, std::pair<double, double>> Cells(const Profile& profile) {
    std::map<std::tuple<int, int, int>, std::pair<double, double>> cells;
    for (const YearHistory& year : profile.years) {
        for (int m = 0; m < 12; ++m) {
            for (int d = 0; d < 31; ++d) {
                const YearHistory::Cell& cell = year.cells[m][d];
                if (cell.down != 0 || cell.up != 0) {
                    cells[{year.year, m, d}] = {cell.down, cell.up};
                }
            }
        }
    }
    return cells;
}

// What the sink got per profile, in the same shape.
std::map<std::tuple<int, int, int>, std::pair<double, double>> Sunk(const std::vector<Call>& calls,
                                                                    std::size_t profile) {
    std::map<std::tuple<int, int, int>, std::pair<double, double>> cells;
    for (const Call& call : calls) {
        if (call.profile == profile) {
            auto& cell = cells[{call.day.year, call.day.month - 1, call.day.day - 1}];
            (call.isDown ? cell.first : cell.second) += call.bytes;
        }
    }
    return cells;
}

class AttributionHookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        accounting.SetAttributionSink(&sink);
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    void ExpectSinkEqualsDayTotals() {
        for (std::size_t i = 0; i < store.profiles.size(); ++i) {
            EXPECT_EQ(Sunk(sink.calls, i), Cells(store.profiles[i])) << store.profiles[i].name;
        }
    }

    ProfileStore store;
    RateMeter meter;
    ProfileAccounting accounting{&store, meter};
    RecordingSink sink;
};

constexpr std::uint32_t kLastSecondOf15June2005 = 1118879999; // 23:59:59 UTC

// A datagram between two local addresses counts as an upload for the sender's profile and a
// download for the receiver's: each sees the flow from its own end. A profile whose filter
// refuses it is not reported; an "All addresses" profile is, with the direction it counted.
TEST_F(AttributionHookTest, EachCountingProfileGetsItsOwnSideOfTheFlow) {
    store.profiles.push_back(Everything("Sender", "192.0.2.2"));
    store.profiles.push_back(Everything("Receiver", "192.0.2.3"));
    store.profiles.push_back(Everything("Dns only", "192.0.2.2", 53));
    store.profiles.push_back(Everything("Everywhere", "*"));
    TestPacket packet;
    packet.source = "192.0.2.2";
    packet.sourcePort = 40000;
    packet.destination = "192.0.2.3";
    packet.destinationPort = 8080;
    packet.protocol = 17;
    packet.length = 300;
    const auto bytes = packet.Bytes();
    const std::uint32_t owners[] = {HostOrder("192.0.2.2"), HostOrder("192.0.2.3")};
    accounting.AccountSegments(WireSegments(bytes, 300, 0, 0), owners, 2, {true, true},
                               kLastSecondOf15June2005);

    ASSERT_EQ(sink.calls.size(), 3u);
    const Call& sender = sink.calls[0];
    EXPECT_EQ(sender.profile, 0u);
    EXPECT_FALSE(sender.isDown);
    EXPECT_EQ(sender.bytes, 600u);
    EXPECT_EQ(sender.flow.localAddress, Address(AF_INET, "192.0.2.2"));
    EXPECT_EQ(sender.flow.localPort, 40000);
    EXPECT_EQ(sender.flow.remoteAddress, Address(AF_INET, "192.0.2.3"));
    EXPECT_EQ(sender.flow.remotePort, 8080);
    EXPECT_EQ(sender.flow.protocol, 17);
    EXPECT_TRUE(sender.flow.CanLookUp());
    EXPECT_EQ(sender.day, (CalendarDay{2005, 6, 15}));
    const Call& receiver = sink.calls[1];
    EXPECT_EQ(receiver.profile, 1u);
    EXPECT_TRUE(receiver.isDown);
    EXPECT_EQ(receiver.flow, sender.flow.Reversed());
    EXPECT_EQ(sink.calls[2].profile, 3u);
    EXPECT_TRUE(sink.calls[2].isDown);
    ExpectSinkEqualsDayTotals();
}

// Every way a datagram reaches the accounting reports exactly the day totals' bytes, on the day
// they were booked: super-packets, datagrams sent by totals, IPv6, and the turn of a day.
TEST_F(AttributionHookTest, SinkGetsExactlyTheDayTotals) {
    store.profiles.push_back(Everything("Default", "192.0.2.2"));
    store.profiles.push_back(Everything("Web", "192.0.2.2", 443));
    const std::uint32_t present[] = {HostOrder("192.0.2.2")};

    TestPacket tcp;
    tcp.source = "198.51.100.7";
    tcp.sourcePort = 443;
    tcp.destinationPort = 50000;
    tcp.length = 120;
    const auto head = tcp.Bytes();
    // A 3-segment TCP super-packet: 1500 + 1500 + the rest, one hold of the lock.
    accounting.AccountSegments(WireSegments(head, 1500 + 1460 + 700, WireSegments::kGsoTcpV4, 1460),
                               present, 1, {}, kLastSecondOf15June2005);
    accounting.AccountTotals(head, 9000, 6, present, {}, kLastSecondOf15June2005 + 1);

    TestIpv6Packet v6;
    v6.source = "2001:db8::1";
    v6.destination = "2001:db8::2";
    v6.sourcePort = 443;
    v6.destinationPort = 50001;
    v6.length = 200;
    const auto bytes6 = v6.Bytes();
    const std::vector<AddressMonitor::Address> addresses{{HostOrder("192.0.2.2"), 3}};
    AddressMonitor::Address6 local;
    local.address = Address(AF_INET6, "2001:db8::2");
    local.ifindex = 3;
    const std::vector<AddressMonitor::Address6> local6{local};
    accounting.AccountIpv6(WireSegments(bytes6, 200, 0, 0), bytes6, addresses, local6, 3, 4, {},
                           kLastSecondOf15June2005 + 2);
    // Without a second: booked on today's date, the same for both.
    accounting.AccountSegments(WireSegments(head, 120, 0, 0), present);

    ASSERT_EQ(sink.calls.size(), 8u);
    EXPECT_EQ(sink.calls[0].day, (CalendarDay{2005, 6, 15}));
    EXPECT_EQ(sink.calls[2].day, (CalendarDay{2005, 6, 16}));
    const Call& ipv6 = sink.calls[4];
    EXPECT_EQ(ipv6.flow.family, FlowKey::Family::Ipv6);
    EXPECT_EQ(ipv6.flow.localAddress, Address(AF_INET6, "2001:db8::2"));
    EXPECT_EQ(ipv6.flow.localPort, 50001);
    EXPECT_EQ(ipv6.flow.remotePort, 443);
    EXPECT_EQ(ipv6.bytes, 800u);
    ExpectSinkEqualsDayTotals();
}

struct KeyCase {
    const char* name;
    TestPacket packet;
    bool isDown;
    std::uint16_t localPort;
    std::uint16_t remotePort;
    bool canLookUp;
    int patchAt = -1; // a header byte set after building (-1: none)
    std::uint8_t patchValue = 0;
};

std::ostream& operator<<(std::ostream& out, const KeyCase& c) {
    return out << c.name;
}

class FlowKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(FlowKeyTest, ReadsTheEndsOfAnIpv4Datagram) {
    const KeyCase& c = GetParam();
    auto bytes = c.packet.Bytes();
    if (c.patchAt >= 0) {
        bytes[static_cast<std::size_t>(c.patchAt)] = c.patchValue;
    }
    const FlowKey key = FlowKey::FromIpv4(bytes, c.isDown);
    EXPECT_EQ(key.localPort, c.localPort);
    EXPECT_EQ(key.remotePort, c.remotePort);
    EXPECT_EQ(key.CanLookUp(), c.canLookUp);
    EXPECT_EQ(key.localAddress, Address(AF_INET, c.isDown ? "192.0.2.2" : "192.0.2.1"));
    EXPECT_NE(key.Hash(), key.Reversed().Hash());
}

TestPacket Ports(std::uint8_t protocol, std::size_t length = 60) {
    TestPacket packet;
    packet.protocol = protocol;
    packet.sourcePort = 1111;
    packet.destinationPort = 2222;
    packet.length = length;
    return packet;
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, FlowKeyTest,
    ::testing::Values(KeyCase{"TcpDown", Ports(6), true, 2222, 1111, true},
                      KeyCase{"UdpUp", Ports(17), false, 1111, 2222, true},
                      KeyCase{"IcmpHasNoSocketToAsk", Ports(1), true, 0, 0, false},
                      // A later fragment carries no ports, whatever its bytes 20-23 hold.
                      KeyCase{"LaterFragment", Ports(17), true, 0, 0, false, 7, 0xB9},
                      // Options of 40 bytes put the ports past what the accounting reads.
                      KeyCase{"PortsPastTheBytesRead", Ports(17, 40), true, 0, 0, false, 0, 0x4F},
                      KeyCase{"CutBeforeThePorts", Ports(6, 22), true, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
