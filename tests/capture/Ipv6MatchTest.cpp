/*
 * Checks how IPv6 datagrams are decoded and how a profile decides whether to count them, from raw
 * bytes up to day totals. The first tests build a datagram with TestIpv6Packet and let Ipv6Header
 * walk its extension chain. The next ones hand a list of filter entries and one far address
 * straight to TestIpv6Filter. The fixture tests mostly push whole datagrams through
 * ProfileAccounting by way of Match, which copies the profile into a store and back. Its totals
 * therefore grow from call to call, and the sums expected at the end of a test depend on the calls
 * before them.
 */
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/AddressMonitor.h"
#include "capture/ProfileAccounting.h"
#include "capture/ProfileMatcher.h"
#include "capture/RateMeter.h"
#include "packets/Ipv6Header.h"
#include "packets/WireSegments.h"
#include "storage/LocalNetworks.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/capture/FixedDayTest.h"
#include "tests/capture/TestPackets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Extension header walk ---------------------------------------------------------------

struct WalkCase {
    const char* name;
    // Next-header value of the fixed header: the type of the first extension, or already the
    // protocol to report when `extensions` is empty.
    std::uint8_t nextHeader;
    Bytes extensions;
    // Length of the whole datagram, the 40-byte fixed header included: 43 leaves 3 bytes for
    // extensions.
    std::size_t length;
    bool hasTransport;
    // Expected even without a transport header, since it tells where the walk stopped: 50 for ESP,
    // 0 when the Hop-by-Hop header itself is cut off after 3 bytes.
    std::uint8_t protocol;
    // Counted from the start of the fixed header: a Routing and a Fragment header of 8 bytes each
    // give 40 + 8 + 8 = 56. Rows without a transport header hold a 0 that is not checked.
    std::size_t transportOffset;
};

// GoogleTest finds this overload through argument-dependent lookup, so it has to stay in the
// namespace of WalkCase. Without it a failing case would be printed as a dump of bytes instead of
// its name.
void PrintTo(const WalkCase& c, std::ostream* out) {
    *out << c.name;
}

class Ipv6WalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(Ipv6WalkTest, FindsTheTransportHeaderWithinTheCapturedBytes) {
    const WalkCase& c = GetParam();
    const Bytes bytes =
        TestIpv6Packet{.nextHeader = c.nextHeader, .extensions = c.extensions, .length = c.length}
            .Bytes();
    Ipv6Header header;
    // Decode succeeds even when the chain is cut short or ends in ESP; only `hasTransport` tells
    // that there are no ports to read.
    ASSERT_TRUE(header.Decode(bytes));
    EXPECT_EQ(header.hasTransport, c.hasTransport);
    EXPECT_EQ(header.protocol, c.protocol);
    if (c.hasTransport) {
        EXPECT_EQ(header.transportOffset, c.transportOffset);
    }
}

// Extension headers: Hop-by-Hop/Routing/Destination Options measure (byte 1 + 1) x 8 bytes,
// the Fragment header 8 bytes, the Authentication Header (byte 1 + 2) x 4.
INSTANTIATE_TEST_SUITE_P(
    Chains, Ipv6WalkTest,
    testing::Values(
        WalkCase{"Udp", 17, {}, 60, true, 17, 40}, WalkCase{"Tcp", 6, {}, 80, true, 6, 40},
        WalkCase{"Icmpv6", 58, {}, 64, true, 58, 40},
        WalkCase{"HopByHopThenUdp", 0, {17, 0, 0, 0, 0, 0, 0, 0}, 80, true, 17, 48},
        WalkCase{"DestinationOptions24Bytes", 60,
                 Bytes{6, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 100,
                 true, 6, 64},
        WalkCase{"RoutingThenFragmentThenTcp", 43,
                 Bytes{44, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 1}, 100, true, 6, 56},
        WalkCase{"AuthenticationHeader", 51, Bytes{17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 80, true,
                 17, 52},
        // A later fragment (offset 185 x 8) carries no transport header.
        WalkCase{"LaterFragment", 44, Bytes{17, 0, 0x05, 0xC8, 0, 0, 0, 1}, 100, false, 17, 0},
        WalkCase{"Esp", 50, {}, 100, false, 50, 0},
        WalkCase{"NoNextHeader", 59, {}, 100, false, 59, 0},
        // Chains that run past the captured bytes stop where the bytes end.
        WalkCase{"ExtensionCutShort", 0, Bytes{17, 0, 0}, 43, false, 0, 0},
        // An extension longer than the bytes: what it names next was not captured.
        WalkCase{"ExtensionLongerThanCapture", 0, Bytes{17, 200, 0, 0, 0, 0, 0, 0}, 100, false, 17,
                 0},
        WalkCase{"OnlyTheFixedHeader", 17, {}, 40, true, 17, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ipv6Walk, EndlessChainStopsAfterItsLimit) {
    // Every header names another Hop-by-Hop header: more than any real datagram carries.
    Bytes chain;
    // The 40 headers of 8 bytes end at offset 40 + 320 = 360, inside the datagram's 400 bytes, so
    // the chain itself is present in full and does not end the walk by running out of bytes.
    for (int i = 0; i < 40; ++i) {
        chain.insert(chain.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    }
    const Bytes bytes = TestIpv6Packet{.nextHeader = 0, .extensions = chain, .length = 400}.Bytes();
    Ipv6Header header;
    ASSERT_TRUE(header.Decode(bytes));
    EXPECT_FALSE(header.hasTransport);
}

TEST(Ipv6Walk, RefusesShortOrForeignHeaders) {
    Bytes bytes = TestIpv6Packet{.length = 60}.Bytes();
    Ipv6Header header;
    // One byte less than the fixed header. `source` must stay null after a refusal, so that nobody
    // reads an address from a header that was not decoded.
    EXPECT_FALSE(header.Decode(std::span(bytes).first(39)));
    EXPECT_EQ(header.source, nullptr);
    // The upper four bits of the first byte are the IP version; 0x45 says 4, as an IPv4 header
    // without options does.
    bytes[0] = 0x45;
    EXPECT_FALSE(header.Decode(bytes));
    EXPECT_FALSE(header.Decode({}));
}

// ---- Matching ----------------------------------------------------------------------------

class Ipv6MatchTest : public FixedDayTest {
  protected:
    // Builds a profile whose entries stand in the order given, which matters because the first
    // fitting prefix decides. In `ports` a 0 means any port. An entry that is refused fails the
    // test here and names itself, rather than showing up later as a wrong match.
    static Profile Make(std::initializer_list<std::pair<const char*, bool>> ips,
                        std::initializer_list<long> ports) {
        Profile profile;
        // The same address as 0x0A000001 in Match; the two must agree, because this IPv4 address
        // is what ties the profile to the interface there, even for IPv6 traffic.
        profile.SetIp("10.0.0.1");
        for (const auto& [text, include] : ips) {
            EXPECT_TRUE(profile.AddIpFilter(text, include)) << text;
        }
        for (long port : ports) {
            EXPECT_TRUE(profile.AddPortFilter(true, port)) << port;
        }
        return profile;
    }

    // Accounts one plain frame of `packet` (its first `captured` bytes captured) as the capture
    // accounts a datagram of the interface that holds the profile's address, whose IPv6
    // address is the datagram's destination when `isDown` and its source otherwise; says
    // whether the profile counted it. What it counted is in its day totals.
    static bool Match(Profile& profile, const TestIpv6Packet& packet, bool isDown,
                      std::size_t captured = 200) {
        const Bytes bytes = packet.Bytes();
        // Limits only what can be read, not what is counted: a 1500-byte datagram captured to 200
        // bytes still goes into the totals with 1500, because WireSegments is given
        // `packet.length`.
        const std::span<const std::uint8_t> seen =
            std::span(bytes).first(std::min(captured, bytes.size()));
        constexpr std::int32_t kInterface = 2;
        const std::vector<AddressMonitor::Address> present{{0x0A000001u, kInterface}};
        std::vector<AddressMonitor::Address6> local6(1);
        // The IPv6 address and the IPv4 address above share one interface index. That link is how
        // an IPv6 datagram reaches a profile that names only an IPv4 address.
        local6[0].ifindex = kInterface;
        EXPECT_EQ(inet_pton(AF_INET6, (isDown ? packet.destination : packet.source).c_str(),
                            local6[0].address.data()),
                  1);
        ProfileStore store;
        // The store holds a copy, so the accounting below does not touch the caller's profile
        // until it is copied back.
        store.profiles.push_back(profile);
        RateMeter meter;
        ProfileAccounting accounting(&store, meter);
        const YearHistory::Cell before = Today(profile);
        accounting.AccountIpv6(WireSegments(seen, static_cast<std::uint32_t>(packet.length),
                                            WireSegments::kGsoNone, 0),
                               seen, present, local6, kInterface);
        // Brings the new totals back to the caller; without this step each call would start from
        // the old totals and the sums in the tests would never build up.
        profile = store.profiles[0];
        const YearHistory::Cell after = Today(profile);
        // Either direction counts as a match here. A test that cares about the direction has to
        // look at `down` and `up` itself.
        return after.down + after.up > before.down + before.up;
    }
};

struct Ipv6FilterCase {
    const char* name;
    // Filter texts with their include flag, in list order. A leading "!" in the text turns the
    // entry into an exclusion although the flag is true.
    std::vector<std::pair<const char*, bool>> entries;
    const char* far;
    // Whether the far end is counted; false also when no entry decides, as with an empty list.
    bool answer;
};

void PrintTo(const Ipv6FilterCase& c, std::ostream* out) {
    *out << c.name;
}

class Ipv6FilterDecisionTest : public testing::TestWithParam<Ipv6FilterCase> {};

// Calls the filter alone, without ports, interfaces or accounting, so a failure here points at the
// choice of the deciding entry.
TEST_P(Ipv6FilterDecisionTest, FirstPrefixOrLastWildcardDecides) {
    const Ipv6FilterCase& c = GetParam();
    Profile profile;
    for (const auto& [text, include] : c.entries) {
        ASSERT_TRUE(profile.AddIpFilter(text, include)) << text;
    }
    in6_addr far{};
    ASSERT_EQ(inet_pton(AF_INET6, c.far, &far), 1);
    EXPECT_EQ(TestIpv6Filter(profile, far.s6_addr), c.answer);
}

// Order decides between prefixes, not their length: fd00::/8 in front includes fd00:0:0:1::5
// although a narrower exclusion follows, and the reverse order leaves it out. A fitting prefix
// also wins over "*.*.*.*" behind it. The pair febf::1 and fec0::1 tests the edge of fe80::/10,
// whose ten fixed bits cover fe80 to febf.
INSTANTIATE_TEST_SUITE_P(
    Decisions, Ipv6FilterDecisionTest,
    testing::Values(
        Ipv6FilterCase{"NoEntries", {}, "2001:db8::1", false},
        Ipv6FilterCase{"WildcardCoversIpv6", {{"*.*.*.*", true}}, "2001:db8::1", true},
        Ipv6FilterCase{"Ipv4PatternNeverFits", {{"10.*.*.*", true}}, "::ffff:10.0.0.1", false},
        Ipv6FilterCase{"PrefixFits", {{"2001:db8::/32", true}}, "2001:db8:5::1", true},
        Ipv6FilterCase{"PrefixMisses", {{"2001:db8::/32", true}}, "2001:db9::1", false},
        Ipv6FilterCase{"PrefixBeatsLaterWildcard",
                       {{"fe80::/10", false}, {"*.*.*.*", true}},
                       "fe80::1",
                       false},
        Ipv6FilterCase{
            "WildcardWhenPrefixMisses", {{"fe80::/10", false}, {"*.*.*.*", true}}, "fd00::1", true},
        Ipv6FilterCase{"FirstFittingPrefixDecides",
                       {{"fd00::/8", true}, {"fd00:0:0:1::/64", false}},
                       "fd00:0:0:1::5",
                       true},
        Ipv6FilterCase{
            "TypedNegationLeavesOut", {{"!fe80::/10", true}, {"*.*.*.*", true}}, "febf::1", false},
        Ipv6FilterCase{"TypedNegationLetsOthersBy",
                       {{"!fe80::/10", true}, {"*.*.*.*", true}},
                       "fec0::1",
                       true},
        Ipv6FilterCase{"NegatedNarrowBeforeIncludedWide",
                       {{"!fd00:0:0:1::/64", true}, {"fd00::/8", true}},
                       "fd00:0:0:1::5",
                       false},
        Ipv6FilterCase{"NegatedNarrowBeforeIncludedWideOther",
                       {{"!fd00:0:0:1::/64", true}, {"fd00::/8", true}},
                       "fd00:0:0:2::5",
                       true},
        Ipv6FilterCase{"Ipv4NegationNeverFitsIpv6",
                       {{"!*.*.*.*", true}, {"2001:db8::/32", true}},
                       "2001:db8::1",
                       true},
        Ipv6FilterCase{"Ipv4EntriesBesideDoNotDecide",
                       {{"10.*.*.*", false}, {"2001:db8::/32", true}},
                       "2001:db8::1",
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

// The far end is the source of a datagram coming down and the destination of one going up, and its
// port is taken from the same side. Both datagrams below therefore have 2001:db8:f::9 and port 443
// at the far end.
TEST_F(Ipv6MatchTest, FiltersTestTheFarEndInEitherDirection) {
    Profile profile = Make({{"2001:db8:f::/48", true}}, {443});
    const TestIpv6Packet down{.source = "2001:db8:f::9",
                              .destination = "2001:db8::2",
                              .nextHeader = 6,
                              .sourcePort = 443,
                              .destinationPort = 50000,
                              .length = 1500};
    const TestIpv6Packet up{.source = "2001:db8::2",
                            .destination = "2001:db8:f::9",
                            .nextHeader = 6,
                            .sourcePort = 50000,
                            .destinationPort = 443,
                            .length = 100};
    EXPECT_TRUE(Match(profile, down, true));
    EXPECT_TRUE(Match(profile, up, false));
    // The same datagrams seen the other way round test the near end, which does not fit.
    EXPECT_FALSE(Match(profile, down, false));
    EXPECT_FALSE(Match(profile, up, true));
    // The exact sums also show that the two refused calls added nothing, and that the full 1500
    // bytes count although Match captures only 200 of them.
    EXPECT_EQ(Today(profile).down, 1500);
    EXPECT_EQ(Today(profile).up, 100);
}

// The Destination Options header is (0 + 1) x 8 = 8 bytes long, so the ports start at offset 48
// instead of 40.
TEST_F(Ipv6MatchTest, PortIsReadPastTheExtensionHeaders) {
    Profile profile = Make({{"*.*.*.*", true}}, {53});
    TestIpv6Packet packet{.source = "fd00::53",
                          .destination = "fd00::2",
                          .nextHeader = 60,
                          .extensions = {17, 0, 0, 0, 0, 0, 0, 0},
                          .sourcePort = 53,
                          .destinationPort = 40000,
                          .length = 120};
    EXPECT_TRUE(Match(profile, packet, true));
    EXPECT_EQ(Today(profile).down, 120);
    // Right after the fixed header stand the option header's first bytes (17, 0: 0x1100); a
    // walk that stopped there would count this datagram for port 4352.
    Profile misread = Make({{"*.*.*.*", true}}, {0x1100});
    EXPECT_FALSE(Match(misread, packet, true));
    // Tried the other way round as well, since that direction reads the destination port instead
    // of the source port.
    EXPECT_FALSE(Match(misread, packet, false));
}

// Datagrams without a reachable port (a later fragment, ESP, or ports not captured) are counted
// only by a profile whose "any port" entry lets them; IPv6 needs more than its fixed header.
TEST_F(Ipv6MatchTest, PortlessDatagramsPassOnlyAnyPort) {
    // The fragment field 0x05C8 keeps the offset in its upper 13 bits, in units of 8 bytes: 0x05C8
    // >> 3 = 185. The lowest bit is 0, so no fragment follows this one.
    const TestIpv6Packet laterFragment{
        .nextHeader = 44, .extensions = {17, 0, 0x05, 0xC8, 0, 0, 0, 1}, .length = 700};
    const TestIpv6Packet esp{.nextHeader = 50, .length = 300};
    const TestIpv6Packet udp{.nextHeader = 17, .sourcePort = 80, .length = 90};
    // Both profiles accept every IPv6 address, so only their port entry can make them differ.
    Profile any = Make({{"*.*.*.*", true}}, {0});
    Profile web = Make({{"*.*.*.*", true}}, {80});
    for (Profile* profile : {&any, &web}) {
        const bool anyPort = profile == &any;
        EXPECT_EQ(Match(*profile, laterFragment, true), anyPort);
        EXPECT_EQ(Match(*profile, esp, true), anyPort);
        // Captured up to the port bytes only partly: no port.
        EXPECT_EQ(Match(*profile, udp, true, 41), anyPort);
        // The same datagram with its ports captured passes both profiles, which shows that the
        // refusal by `web` came from the missing port alone.
        EXPECT_TRUE(Match(*profile, udp, true));
    }
    // 90 stands twice: the datagram captured to 41 bytes and the complete one each count with
    // their full length.
    EXPECT_EQ(Today(any).down, 700 + 300 + 90 + 90);
    EXPECT_EQ(Today(web).down, 90);

    // Refused even by the any-port profile: a datagram of 40 bytes is a fixed header with nothing
    // behind it, and one captured to 39 bytes cannot be decoded at all.
    const TestIpv6Packet bare{.nextHeader = 59, .length = 40};
    EXPECT_FALSE(Match(any, bare, true));
    EXPECT_FALSE(Match(any, TestIpv6Packet{.length = 100}, true, 39));
    EXPECT_EQ(Today(any).down, 700 + 300 + 90 + 90);
}

TEST_F(Ipv6MatchTest, Ipv4PatternsNeverCountIpv6AndPrefixesNeverCountIpv4) {
    Profile ipv4Only = Make({{"10.*.*.*", true}, {"198.18.*.*", true}}, {0});
    EXPECT_FALSE(Match(ipv4Only, TestIpv6Packet{.source = "::ffff:10.0.0.9"}, true));

    Profile ipv6Only = Make({{"::/0", true}}, {0});
    const Bytes ipv4 =
        TestPacket{.source = "10.0.0.9", .destination = "10.0.0.1", .protocol = 17, .length = 100}
            .Bytes();
    bool isDown = false;
    // Goes through the IPv4 matcher, since Match builds IPv6 only. "::/0" covers every IPv6
    // address but no IPv4 one.
    EXPECT_FALSE(MatchesPacket(ipv6Only, true, 0x0A000001u, ipv4.data(), 100, isDown));
    // The counterpart: the same profile does count IPv6, so the refusal above is not due to a
    // profile that matches nothing.
    EXPECT_TRUE(Match(ipv6Only, TestIpv6Packet{}, true));
}

// The local networks in front and "*.*.*.*" behind: IPv6 link-local, unique-local and multicast
// far ends are left out, global ones counted.
TEST_F(Ipv6MatchTest, LocalNetworksLeaveOutWhatStaysLocal) {
    Profile profile = Make({{"*.*.*.*", true}}, {0});
    // Has to end up before the wildcard, as the comment above says. The far ends below sit on both
    // sides of the block edges: febf:ffff::1 is still link-local and fec0::1 no longer is, while
    // fbff::1 and fe00::1 enclose the unique-local range fc00 to fdff. The loopback address ::1 is
    // in none of these blocks and falls through to "*.*.*.*".
    LocalNetworks::PutInFront(profile);
    const struct {
        const char* far;
        bool counted;
    } cases[] = {
        {"2001:db8::1", true}, {"fe80::1", false},   {"febf:ffff::1", false}, {"fec0::1", true},
        {"fc00::1", false},    {"fdff::1", false},   {"fe00::1", true},       {"fbff::1", true},
        {"ff02::1", false},    {"ff05::1:3", false}, {"::1", true},
    };
    for (const auto& c : cases) {
        in6_addr far{};
        ASSERT_EQ(inet_pton(AF_INET6, c.far, &far), 1) << c.far;
        EXPECT_EQ(TestIpv6Filter(profile, far.s6_addr), c.counted) << c.far;
    }
}

// An IPv4 prefix, even "0.0.0.0/0", never decides for an IPv6 far end; "*.*.*.*" still does.
TEST_F(Ipv6MatchTest, Ipv4PrefixesNeverDecideForIpv6) {
    Profile profile = Make({{"*.*.*.*", true}, {"!0.0.0.0/0", true}}, {0});
    // Makes sure the IPv4 prefix was really stored; with the wildcard alone the check below would
    // pass without testing anything.
    ASSERT_EQ(profile.ipFilters.size(), 2u);
    in6_addr far{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &far), 1);
    EXPECT_TRUE(TestIpv6Filter(profile, far.s6_addr));
}

} // namespace
