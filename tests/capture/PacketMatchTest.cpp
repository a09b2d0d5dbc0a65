/*
 * Checks which datagrams a profile counts, in which direction and with how many bytes. The packet
 * tests build a profile from filter entries, render a datagram with TestPacket and pass both to
 * MatchTest::Match, which runs one round of accounting and writes the updated profile back, so
 * that the test can read the day totals and further calls add to them. Other tests call the steps
 * beneath directly: reading an address text, recognising a TCP header, and deciding by address or
 * by port. The thread through them is the far end: the end of the packet that is not the profile's
 * own address is the one the filters test. Most expectations sit in parameter tables whose rows
 * lie on both sides of a boundary.
 */
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ProfileAccounting.h"
#include "capture/ProfileMatcher.h"
#include "capture/RateMeter.h"
#include "packets/IpHeader.h"
#include "packets/TcpHeader.h"
#include "packets/WireSegments.h"
#include "storage/DayClock.h"
#include "storage/LocalNetworks.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/capture/FixedDayTest.h"
#include "tests/capture/TestPackets.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A datagram's address bytes as the IP filter reads them (first octet first).
std::array<std::int16_t, 4> Octets(const char* address) {
    // inet_pton writes network order, so bytes[0] is the first octet, and widening from unsigned
    // bytes keeps 200 as 200 instead of a negative number. EXPECT is used because ASSERT needs a
    // function returning void; a malformed address therefore marks the test as failed, but the
    // function still returns.
    std::uint8_t bytes[4] = {};
    EXPECT_EQ(inet_pton(AF_INET, address, bytes), 1) << address;
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

// ---- IPv4 address texts ------------------------------------------------------------------

// The accounting compares a profile's `ip` with a datagram's addresses through ParseAddress, so
// it must accept exactly the canonical texts (inet_ntop's) and read them back to the same bytes.
struct ParseAddressCase {
    std::string text;
    bool accepted;
    std::uint32_t address = 0;
};

// GoogleTest calls PrintTo to show the parameter of a failing case. The quotes make a leading or
// trailing space visible, which is all that tells some of the refused rows apart.
void PrintTo(const ParseAddressCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class ParseAddressTest : public testing::TestWithParam<ParseAddressCase> {};

TEST_P(ParseAddressTest, AcceptsOnlyFormatterText) {
    const ParseAddressCase& c = GetParam();
    std::uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(IpHeader::ParseAddress(c.text, address), c.accepted);
    EXPECT_EQ(address, c.accepted ? c.address : 0xDEADBEEF);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseAddressTest,
    testing::Values(ParseAddressCase{"10.0.0.1", true, 0x0A000001},
                    ParseAddressCase{"0.0.0.0", true, 0},
                    ParseAddressCase{"255.255.255.255", true, 0xFFFFFFFF},
                    ParseAddressCase{"192.168.100.9", true, 0xC0A86409},
                    ParseAddressCase{"", false}, ParseAddressCase{"010.0.0.1", false},
                    ParseAddressCase{"10.0.0.01", false}, ParseAddressCase{"10.00.0.1", false},
                    ParseAddressCase{" 10.0.0.1", false}, ParseAddressCase{"10.0.0.1 ", false},
                    ParseAddressCase{"+10.0.0.1", false}, ParseAddressCase{"10.0.0.-1", false},
                    ParseAddressCase{"10..0.0.1", false}, ParseAddressCase{".10.0.0.1", false},
                    ParseAddressCase{"10.0.0.1.", false}, ParseAddressCase{"10.0.0", false},
                    ParseAddressCase{"10.0.0.1.5", false}, ParseAddressCase{"256.0.0.1", false},
                    ParseAddressCase{"1000.0.0.1", false}, ParseAddressCase{"10.0.0.1000", false},
                    ParseAddressCase{"0x0A.0.0.1", false}, ParseAddressCase{"10.0.0.*", false},
                    ParseAddressCase{std::string("10.0.0.1\0", 9), false},
                    ParseAddressCase{"1.2.3.4\n", false}));

// Random texts built from pieces near the canonical form: ParseAddress accepts one exactly when
// inet_ntop writes it for the address read, and agrees with inet_pton, which also refuses
// leading zeros.
TEST(ParseAddress, AgreesWithInetNtopOnNearMisses) {
    const std::array<const char*, 7> good{"0", "7", "25", "99", "100", "249", "255"};
    const std::array<const char*, 10> bad{"00", "01", "256", "",  "1234",
                                          " 1", "+1", "-1",  "*", "9 "};
    const std::array<const char*, 3> badSeparators{"..", "", " ."};
    // The seed is fixed and the output of mt19937 is laid down by the standard, so each run tests
    // the same texts and the bounds on the accepted count cannot fail by chance. Taking remainders
    // keeps that property; the results of the standard distributions differ between libraries.
    std::mt19937 random(20050615);
    // One in eight pieces and one in ten separators is a near miss, and one text in five has
    // three or five fields, so about a third of the texts are canonical.
    const auto piece = [&] {
        return random() % 8 == 0 ? bad[random() % bad.size()] : good[random() % good.size()];
    };
    const auto separator = [&] {
        return random() % 10 == 0 ? badSeparators[random() % badSeparators.size()] : ".";
    };
    // Expected near 6800: a text has four fields with chance 0.8, four good pieces with (7/8)^4
    // and three plain dots with (9/10)^3, together about 0.34 of 20000. Changing the odds above
    // moves this number, and it must stay well inside the two bounds checked after the loop.
    int accepted = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        const int fields = random() % 5 != 0 ? 4 : (random() % 2 != 0 ? 3 : 5);
        for (int f = 0; f < fields; ++f) {
            if (f != 0) {
                text += separator();
            }
            text += piece();
        }
        std::uint32_t address = 0;
        const bool ok = IpHeader::ParseAddress(text, address);
        in_addr reference{};
        // inet_pton returns 1 only for a valid text, so comparing with 1 turns its result into the
        // same yes or no. It stops at a NUL, which is harmless here because no piece or separator
        // contains one.
        EXPECT_EQ(ok, inet_pton(AF_INET, text.c_str(), &reference) == 1) << '"' << text << '"';
        if (ok) {
            ++accepted;
            // s_addr is in network order while ParseAddress gives a host-order number, hence
            // ntohl. Without it the comparison would fail on little-endian machines for addresses
            // such as 10.0.0.1.
            EXPECT_EQ(address, ntohl(reference.s_addr)) << text;
            char formatted[INET_ADDRSTRLEN] = {};
            ASSERT_NE(inet_ntop(AF_INET, &reference, formatted, sizeof formatted), nullptr);
            EXPECT_EQ(std::string_view(formatted), text);
        }
    }
    // The generator must reach both answers often enough to mean something.
    EXPECT_GT(accepted, 2000);
    EXPECT_LT(accepted, 18000);
}

TEST(ParseAddress, ReadsBackEveryOctetValueInEveryPlace) {
    for (int place = 0; place < 4; ++place) {
        for (int value = 0; value < 256; ++value) {
            std::uint8_t bytes[4] = {1, 2, 3, 4};
            bytes[place] = static_cast<std::uint8_t>(value);
            char text[INET_ADDRSTRLEN] = {};
            ASSERT_NE(inet_ntop(AF_INET, bytes, text, sizeof text), nullptr);
            std::uint32_t address = 0;
            ASSERT_TRUE(IpHeader::ParseAddress(text, address)) << text;
            // The octets are widened to 32 unsigned bits before the shift. A plain uint8_t would
            // be promoted to int, and shifting a value of 128 or more by 24 places would reach the
            // sign bit.
            EXPECT_EQ(address, std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                   std::uint32_t{bytes[2]} << 8 | bytes[3]);
        }
    }
}

// ---- TCP layout test ---------------------------------------------------------------------

struct ReservedCase {
    // Bytes 12 and 13 of the TCP header, which are bytes 32 and 33 of a datagram whose IPv4 header
    // is 20 bytes long.
    std::uint8_t byte12;
    std::uint8_t byte13;
    // The six bits between the data offset and the flags, read as one number: the low four bits of
    // byte12 followed by the top two of byte13. For 0x51, 0x10 that is 1 x 4 + 0 = 4, and for
    // 0x50, 0xC2 it is 0 x 4 + 3 = 3.
    std::int32_t reserved;
};

class ReservedBitsTest : public testing::TestWithParam<ReservedCase> {};

TEST_P(ReservedBitsTest, TcpHeaderTestAcceptsOnlyZeroReservedBits) {
    const ReservedCase& c = GetParam();
    EXPECT_EQ(TcpHeader::ReservedBits(c.byte12, c.byte13), c.reserved);
    // The same two bytes are now placed in a whole datagram, so the test also covers where
    // HasTcpHeader looks for them. The cut at 39 bytes below is one short of a 20-byte IPv4 header
    // plus a 20-byte TCP header.
    const Bytes bytes = TestPacket{.tcpOffsetByte = c.byte12, .tcpFlagsByte = c.byte13}.Bytes();
    EXPECT_EQ(TcpHeader::HasTcpHeader(bytes), c.reserved == 0);
    // Too short for the TCP layout: never a TCP header, whatever the bytes that are there.
    EXPECT_FALSE(TcpHeader::HasTcpHeader(std::span(bytes).first(39)));
}

// The last row sets every bit next to the reserved ones, the data offset above and the six low
// flag bits below, and still expects 0, so a mask that is one bit too wide fails there. The row
// 0xFF, 0xFF gives the largest value, 63.
INSTANTIATE_TEST_SUITE_P(Reserved, ReservedBitsTest,
                         testing::Values(ReservedCase{0x50, 0x02, 0}, // SYN
                                         ReservedCase{0x50, 0xC2, 3}, // CWR, ECE, SYN
                                         ReservedCase{0x51, 0x10, 4}, ReservedCase{0x50, 0x40, 1},
                                         ReservedCase{0x58, 0x00, 32}, ReservedCase{0xFF, 0xFF, 63},
                                         ReservedCase{0xF0, 0x3F, 0}));

// A 60-byte ICMP echo request: type 8, code 0, checksum, identifier, sequence, payload.
Bytes IcmpEcho(const std::string& source, const std::string& destination) {
    // TestPacket supplies the IPv4 header and the size; everything from byte 20 on is then
    // overwritten, so no port or TCP field it wrote remains.
    Bytes bytes = TestPacket{.source = source, .destination = destination, .protocol = 1}.Bytes();
    // The filler also lands on bytes 32 and 33, where 0xA5, 0xA5 gives reserved bits of 5 x 4 + 2
    // = 22. HasTcpHeader therefore refuses the datagram although it is long enough. A filler with
    // those bits zero would make it pass for TCP.
    std::fill(bytes.begin() + 20, bytes.end(), 0xA5);
    bytes[20] = 0x08;
    bytes[21] = 0x00;
    // A fixed checksum, not one computed over the payload. Read as a port, these two bytes are
    // 0x3C7E, or 15486, the number that IcmpFarPortIsTheChecksum filters on.
    bytes[22] = 0x3C;
    bytes[23] = 0x7E;
    return bytes;
}

// ---- Matching ----------------------------------------------------------------------------

class MatchTest : public FixedDayTest {
  protected:
    // A profile bound to `ip` with the given filter entries, all include.
    static Profile Make(const std::string& ip, std::initializer_list<const char*> patterns,
                        std::initializer_list<long> ports) {
        // Entries are added in list order, which the filter decisions depend on. An entry that is
        // refused fails the test but does not stop it, since ASSERT cannot be used in a function
        // that returns a value. Port 0 stands for any port, and an empty list leaves that filter
        // without entries.
        Profile profile;
        profile.SetIp(ip);
        for (const char* pattern : patterns) {
            EXPECT_TRUE(profile.AddIpFilter(pattern, true)) << pattern;
        }
        for (long port : ports) {
            EXPECT_TRUE(profile.AddPortFilter(true, port)) << port;
        }
        return profile;
    }

    // Accounts one plain frame, `length` bytes on the wire and captured as `bytes`, as the
    // capture accounts a datagram that belongs to the profile's own address (none when its `ip`
    // names no address), and says whether the profile counted it; what it counted is in its
    // day totals.
    static bool Match(Profile& profile, std::span<const std::uint8_t> bytes, std::uint32_t length) {
        // Store, meter and accounting live for this one call. The accounting works on the copy of
        // the profile in the store, so the caller's profile carries the totals from one call to
        // the next. The store is declared before the accounting that gets its address and is thus
        // destroyed after it.
        ProfileStore store;
        store.profiles.push_back(profile);
        RateMeter meter;
        ProfileAccounting accounting(&store, meter);
        std::vector<std::uint32_t> owners;
        std::uint32_t own = 0;
        // The owner comes from the profile's text alone, without a look at the packet. An `ip`
        // that ParseAddress refuses leaves the list empty, and the accounting then has no address
        // to count for; a readable one is listed even when it is on neither end.
        if (IpHeader::ParseAddress(profile.ip, own)) {
            owners.push_back(own);
        }
        const YearHistory::Cell before = Today(profile);
        accounting.AccountSegments(WireSegments(bytes, length, WireSegments::kGsoNone, 0), owners);
        // The copy back must come before the second reading of the totals. Without it, `after`
        // would equal `before` and each call would report that nothing was counted.
        profile = store.profiles[0];
        const YearHistory::Cell after = Today(profile);
        // Down and up are added because the caller does not say which direction it expects. The
        // comparison with the earlier totals keeps the answer right for a profile that has already
        // counted packets.
        return after.down + after.up > before.down + before.up;
    }
    // For a datagram captured whole, where the length on the wire is the number of bytes at hand.
    static bool Match(Profile& profile, const Bytes& bytes) {
        return Match(profile, bytes, static_cast<std::uint32_t>(bytes.size()));
    }
};

struct DirectionCase {
    const char* name;
    const char* source;
    std::uint16_t sourcePort;
    const char* destination;
    std::uint16_t destinationPort;
    bool matches;
    // Read only together with `matches`; in a row that does not match, both totals must be 0
    // whatever this says.
    bool isDown;
};

void PrintTo(const DirectionCase& c, std::ostream* out) {
    *out << c.name;
}

// Profile 192.168.1.5 with 192.168.*.* and port 80, as a TCP packet (60 bytes) and as a UDP
// one (36 bytes, too short for the TCP layout); both keep their ports at bytes 20..23.
class DirectionTest : public MatchTest,
                      public testing::WithParamInterface<std::tuple<DirectionCase, int>> {};

TEST_P(DirectionTest, FiltersTestTheFarEnd) {
    const auto& [c, length] = GetParam();
    Profile profile = Make("192.168.1.5", {"192.168.*.*"}, {80});
    const Bytes bytes = TestPacket{.source = c.source,
                                   .sourcePort = c.sourcePort,
                                   .destination = c.destination,
                                   .destinationPort = c.destinationPort,
                                   .protocol = static_cast<std::uint8_t>(length > 40 ? 6 : 17),
                                   .length = static_cast<std::size_t>(length)}
                            .Bytes();
    EXPECT_EQ(Match(profile, bytes), c.matches);
    const YearHistory::Cell today = Today(profile);
    EXPECT_EQ(today.down, c.matches && c.isDown ? length : 0.0);
    EXPECT_EQ(today.up, c.matches && !c.isDown ? length : 0.0);
    // A refused packet must leave the history untouched; an entry holding zeros would not be
    // enough.
    if (!c.matches) {
        EXPECT_TRUE(profile.years.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profile192, DirectionTest,
    testing::Combine(testing::Values(DirectionCase{"DownloadFromPort80", "192.168.1.7", 80,
                                                   "192.168.1.5", 3000, true, true},
                                     DirectionCase{"UploadToPort80", "192.168.1.5", 3000,
                                                   "192.168.1.7", 80, true, false},
                                     DirectionCase{"FarAddressOutside", "10.0.0.1", 80,
                                                   "192.168.1.5", 3000, false, true},
                                     DirectionCase{"UploadFromNearPort80", "192.168.1.5", 80,
                                                   "192.168.1.9", 3000, false, false},
                                     DirectionCase{"DownloadToNearPort80", "192.168.1.9", 3000,
                                                   "192.168.1.5", 80, false, true},
                                     // Destination text must equal the profile's ip exactly: this
                                     // is an upload whose far end is 192.168.1.50:3000.
                                     DirectionCase{"PrefixIsNotTheProfileIp", "192.168.1.7", 80,
                                                   "192.168.1.50", 3000, false, false}),
                     testing::Values(60, 36)),
    [](const auto& info) {
        // GoogleTest needs a distinct name for each combination, made of letters, digits and
        // underscores. The length is appended because each direction row runs twice, as in
        // DownloadFromPort80_60 and DownloadFromPort80_36.
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param));
    });

TEST_F(MatchTest, ProfileIpNotOnThePacketSeesUploadsTestedOnTheDestination) {
    // Bound to an address that is not on either end: every packet is an upload.
    Profile profile = Make("10.9.9.9", {"192.168.1.5"}, {3000});
    const Bytes toLocal = TestPacket{.source = "192.168.1.7",
                                     .sourcePort = 80,
                                     .destination = "192.168.1.5",
                                     .destinationPort = 3000}
                              .Bytes();
    const Bytes fromLocal = TestPacket{.source = "192.168.1.5",
                                       .sourcePort = 3000,
                                       .destination = "192.168.1.7",
                                       .destinationPort = 80}
                                .Bytes();
    EXPECT_TRUE(Match(profile, toLocal));
    EXPECT_FALSE(Match(profile, fromLocal));
    EXPECT_EQ(Today(profile).up, 60.0);
    EXPECT_EQ(Today(profile).down, 0.0);
}

struct LengthCase {
    // Serves both as the size of the built datagram and as the length reported for it, so nothing
    // is cut off in these cases.
    std::uint32_t length;
    std::uint8_t tcpFlagsByte;
    bool matches;
};

void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << c.length << " bytes, byte 33 " << int{c.tcpFlagsByte};
}

// MatchTest already is a GoogleTest fixture, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base and make the class ambiguous.
class DefaultProfileTest : public MatchTest, public testing::WithParamInterface<LengthCase> {};

// 28 bytes are a 20-byte IPv4 header plus an 8-byte UDP header, so the limit asks for at least one
// byte beyond them: 28 is refused and 29 counts in full, as 29 bytes. The rows 40 and 41 lie
// around the size at which a TCP header fits, and show that the answer does not change there.
TEST_P(DefaultProfileTest, MatchesEveryPacketLongerThan28Bytes) {
    const LengthCase& c = GetParam();
    Profile profile = Make("192.168.1.5", {"*.*.*.*"}, {0});
    const Bytes bytes = TestPacket{.source = "203.0.113.9",
                                   .sourcePort = 443,
                                   .destination = "192.168.1.5",
                                   .destinationPort = 50000,
                                   .length = c.length,
                                   .tcpFlagsByte = c.tcpFlagsByte}
                            .Bytes();
    EXPECT_EQ(Match(profile, bytes, c.length), c.matches);
    // The full length is counted, headers included, and nothing else.
    EXPECT_EQ(Today(profile).down, c.matches ? c.length : 0.0);
    EXPECT_EQ(Today(profile).up, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, DefaultProfileTest,
    testing::Values(LengthCase{0, 0x10, false}, LengthCase{20, 0x10, false},
                    LengthCase{21, 0x10, false}, LengthCase{28, 0x10, false},
                    LengthCase{29, 0x10, true}, LengthCase{40, 0x10, true},
                    LengthCase{41, 0x10, true},
                    // Reserved bits set: not TCP, read as UDP instead, still a match.
                    LengthCase{41, 0xC2, true}, LengthCase{1500, 0x10, true},
                    LengthCase{1500, 0xC2, true}));

TEST_F(MatchTest, LongDatagramIsReadOnlyAsFarAsItsHeaders) {
    // The capture keeps only the headers of a long datagram but reports its real length.
    Profile profile = Make("192.168.1.5", {"*.*.*.*"}, {443});
    const Bytes datagram = TestPacket{.source = "203.0.113.9",
                                      .sourcePort = 443,
                                      .destination = "192.168.1.5",
                                      .length = 1500}
                               .Bytes();
    // 40 bytes end exactly after the IPv4 and TCP headers. The real length travels as a separate
    // argument, and the total of 1500 shows that it is the one counted; taking the size of the
    // span would give 40.
    EXPECT_TRUE(Match(profile, std::span(datagram).first(40), 1500));
    EXPECT_EQ(Today(profile).down, 1500.0);
}

TEST_F(MatchTest, NullPacketNeverMatches) {
    const Profile profile = Make("192.168.1.5", {"*.*.*.*"}, {0});
    // Starts as true so that the check for false below proves that MatchesPacket sets it even when
    // it refuses.
    bool isDown = true;
    EXPECT_FALSE(MatchesPacket(profile, true, 0xC0A80105u, nullptr, 60, isDown));
    EXPECT_FALSE(isDown);
}

// Both filters must accept, and a filter without entries accepts nothing, so the wildcard on the
// other side cannot make up for it. The empty years show that a refusal creates no entry in the
// history.
TEST_F(MatchTest, ProfileWithoutOneOfItsFiltersMatchesNothing) {
    const Bytes bytes = TestPacket{.destination = "192.168.1.5"}.Bytes();
    Profile noPorts = Make("192.168.1.5", {"*.*.*.*"}, {});
    Profile noAddresses = Make("192.168.1.5", {}, {0});
    Profile none = Make("192.168.1.5", {}, {});
    EXPECT_FALSE(Match(noPorts, bytes));
    EXPECT_FALSE(Match(noAddresses, bytes));
    EXPECT_FALSE(Match(none, bytes));
    EXPECT_TRUE(noPorts.years.empty());
    EXPECT_TRUE(noAddresses.years.empty());
}

// The host sends the echo, so it is an upload and the far port is the destination port at bytes 22
// and 23, which hold the checksum in an ICMP message. Type and code lie at bytes 20 and 21, the
// near port, so a filter on 0x0800 finds nothing.
TEST_F(MatchTest, IcmpFarPortIsTheChecksum) {
    const Bytes echo = IcmpEcho("192.168.1.5", "10.1.2.3");
    Profile web = Make("192.168.1.5", {"*.*.*.*"}, {80});
    Profile any = Make("192.168.1.5", {"*.*.*.*"}, {0});
    Profile checksum = Make("192.168.1.5", {"10.1.2.3"}, {0x3C7E});
    Profile typeCode = Make("192.168.1.5", {"10.1.2.3"}, {0x0800});
    EXPECT_FALSE(Match(web, echo));
    EXPECT_TRUE(Match(any, echo));
    EXPECT_TRUE(Match(checksum, echo));
    EXPECT_FALSE(Match(typeCode, echo));
    EXPECT_EQ(Today(any).up, 60.0);
    EXPECT_EQ(Today(checksum).up, 60.0);
}

// The ports are read at bytes 20..23 in network order, in the TCP layout (60 bytes) as in the
// UDP one (36 bytes), whatever the IPv4 header length says: a router-alert option (94 04 00 00)
// where the ports would be is read as ports.
TEST_F(MatchTest, PortsAreReadAtByteTwentyInNetworkOrder) {
    for (const std::uint32_t length : {60u, 36u}) {
        // Ports whose two bytes differ, so that the other byte order names another port.
        for (const std::uint16_t port : {443, 65280, 80, 32768}) {
            Bytes bytes = TestPacket{.source = "203.0.113.9",
                                     .destination = "192.168.1.5",
                                     .protocol = static_cast<std::uint8_t>(length > 40 ? 6 : 17),
                                     .length = length}
                              .Bytes();
            // The port is written byte by byte, high byte first, and not through TestPacket's
            // sourcePort, so the test itself fixes the offset and the order. For 443, which is
            // 0x01BB, byte 20 becomes 0x01 and byte 21 becomes 0xBB.
            bytes[20] = static_cast<std::uint8_t>(port >> 8);
            bytes[21] = static_cast<std::uint8_t>(port);
            Profile same = Make("192.168.1.5", {"*.*.*.*"}, {port});
            // 443 becomes 0xBB01, or 47873, and 65280 becomes 255. A port added to the list above
            // must not have a low and a high byte that are equal, since the swapped filter would
            // then match as well.
            Profile swapped = Make("192.168.1.5", {"*.*.*.*"}, {(port & 0xFF) << 8 | port >> 8});
            EXPECT_TRUE(Match(same, bytes)) << port << ", " << length << " bytes";
            EXPECT_FALSE(Match(swapped, bytes)) << port << ", " << length << " bytes";
        }
        Bytes withOption = TestPacket{.source = "203.0.113.9",
                                      .sourcePort = 1234,
                                      .destination = "192.168.1.5",
                                      .destinationPort = 80,
                                      .length = length}
                               .Bytes();
        // Version 4 with a header length of six words, 24 bytes instead of 20. The packet keeps
        // its size; the option simply overwrites the ports that TestPacket put at bytes 20 to 23.
        withOption[0] = 0x46;
        withOption[20] = 0x94;
        withOption[21] = 0x04;
        withOption[22] = 0x00;
        withOption[23] = 0x00;
        // The far end is the source, so its port is read from the option's first two bytes, 0x94
        // and 0x04, which make 37892. The 1234 given to TestPacket is no longer in those bytes, so
        // the filter on it must miss.
        Profile option = Make("192.168.1.5", {"*.*.*.*"}, {0x9404});
        Profile real = Make("192.168.1.5", {"*.*.*.*"}, {1234});
        EXPECT_TRUE(Match(option, withOption)) << length << " bytes";
        EXPECT_FALSE(Match(real, withOption)) << length << " bytes";
    }
}

// Relies on Match handing the updated profile back: two downloads of 1500 bytes make 3000, and the
// upload goes to its own total. A single year at the end shows that later packets join the
// existing entry and do not append another.
TEST_F(MatchTest, EveryMatchAddsAgain) {
    Profile profile = Make("192.168.1.5", {"*.*.*.*"}, {0});
    const Bytes down = TestPacket{.destination = "192.168.1.5", .length = 1500}.Bytes();
    const Bytes up = TestPacket{.source = "192.168.1.5", .length = 52}.Bytes();
    EXPECT_TRUE(Match(profile, down));
    EXPECT_TRUE(Match(profile, down));
    EXPECT_TRUE(Match(profile, up));
    EXPECT_EQ(Today(profile).down, 3000.0);
    EXPECT_EQ(Today(profile).up, 52.0);
    ASSERT_EQ(profile.years.size(), 1u);
}

// Only an `ip` in the text the address formatter writes names an address of the host: a
// profile bound to any other text counts nothing, even when the numbers agree.
struct ProfileIpCase {
    std::string ip;
    bool counted;
    // Says which total the 60 bytes go to, and has no meaning in rows where `counted` is false.
    bool isDown;
};

void PrintTo(const ProfileIpCase& c, std::ostream* out) {
    *out << '"' << c.ip << '"';
}

class ProfileIpTextTest : public MatchTest, public testing::WithParamInterface<ProfileIpCase> {};

TEST_P(ProfileIpTextTest, OnlyTheExactTextNamesAnAddress) {
    const ProfileIpCase& c = GetParam();
    Profile profile = Make(c.ip, {"*.*.*.*"}, {0});
    const Bytes bytes = TestPacket{.source = "192.0.2.9",
                                   .sourcePort = 80,
                                   .destination = "10.0.0.1",
                                   .destinationPort = 3000}
                            .Bytes();
    EXPECT_EQ(Match(profile, bytes), c.counted);
    EXPECT_EQ(Today(profile).down, c.counted && c.isDown ? 60.0 : 0.0);
    EXPECT_EQ(Today(profile).up, c.counted && !c.isDown ? 60.0 : 0.0);

    // The filters test the far end the direction chose: only the destination end fits here.
    Profile destinationOnly = Make(c.ip, {"10.0.0.1"}, {3000});
    EXPECT_EQ(Match(destinationOnly, bytes), c.counted && !c.isDown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProfileIpTextTest,
    testing::Values(
        ProfileIpCase{"10.0.0.1", true, true}, ProfileIpCase{"192.0.2.9", true, false},
        ProfileIpCase{"10.0.0.10", true, false}, ProfileIpCase{"", false, false},
        ProfileIpCase{"010.0.0.1", false, false}, ProfileIpCase{"10.0.0.01", false, false},
        ProfileIpCase{" 10.0.0.1", false, false}, ProfileIpCase{"10.0.0.1 ", false, false},
        ProfileIpCase{"10..0.0.1", false, false}, ProfileIpCase{"10.0.0.1.", false, false},
        ProfileIpCase{"+10.0.0.1", false, false}, ProfileIpCase{"10.0.0", false, false},
        ProfileIpCase{"10.0.0.1.0", false, false}, ProfileIpCase{"10.0.0.257", false, false},
        ProfileIpCase{std::string("10.0.0.1\0", 9), false, false}));

// The IP filter reads the far address straight from the packet bytes; each decision must be
// the one the dotted text of that address gets, whichever end is the far one.
struct FarOctetsCase {
    const char* pattern;
    const char* address;
    bool fits;
};

void PrintTo(const FarOctetsCase& c, std::ostream* out) {
    *out << c.pattern << " vs " << c.address;
}

class FarOctetsTest : public MatchTest, public testing::WithParamInterface<FarOctetsCase> {};

// Puts one address through three routes that must agree: straight into TestIpFilter, as the source
// of a download and as the destination of an upload. Two profiles with different own addresses are
// used so that each collects one direction and its total can be checked alone.
TEST_P(FarOctetsTest, PacketBytesDecideAsTheirText) {
    const FarOctetsCase& c = GetParam();
    Profile down = Make("198.51.100.1", {c.pattern}, {0});
    Profile up = Make("198.51.100.2", {c.pattern}, {0});
    const Bytes bytes = TestPacket{.source = c.address, .destination = "198.51.100.1"}.Bytes();
    const Bytes reply = TestPacket{.source = "198.51.100.2", .destination = c.address}.Bytes();
    EXPECT_EQ(TestIpFilter(down, Octets(c.address)), c.fits);
    EXPECT_EQ(Match(down, bytes), c.fits);
    EXPECT_EQ(Match(up, reply), c.fits);
    EXPECT_EQ(Today(down).down, c.fits ? 60.0 : 0.0);
    EXPECT_EQ(Today(up).up, c.fits ? 60.0 : 0.0);
}

INSTANTIATE_TEST_SUITE_P(Octets, FarOctetsTest,
                         testing::Values(FarOctetsCase{"010.*.*.001", "10.7.7.1", true},
                                         FarOctetsCase{"1..2.3.4", "1.2.3.4", true},
                                         FarOctetsCase{"*..*.*.*", "255.255.255.255", true},
                                         FarOctetsCase{"0.0.0.0", "0.0.0.0", true},
                                         FarOctetsCase{"255.*.*.0", "255.9.9.0", true},
                                         FarOctetsCase{"128.*.*.*", "128.0.0.1", true},
                                         FarOctetsCase{"200.*.*.*", "72.0.0.1", false},
                                         FarOctetsCase{"10.*.*.1", "10.200.7.1", true},
                                         FarOctetsCase{"10.*.*.1", "10.200.7.2", false},
                                         FarOctetsCase{"192.168.1.7", "192.168.1.70", false},
                                         FarOctetsCase{"192.168.1.7", "192.168.1.7", true},
                                         FarOctetsCase{"1.2.3.4", "4.3.2.1", false},
                                         // Prefixes: the first `length` bits, host bits ignored.
                                         FarOctetsCase{"100.64.0.0/10", "100.64.0.0", true},
                                         FarOctetsCase{"100.64.0.0/10", "100.127.255.255", true},
                                         FarOctetsCase{"100.64.0.0/10", "100.128.0.0", false},
                                         FarOctetsCase{"100.64.0.0/10", "100.63.255.255", false},
                                         FarOctetsCase{"10.1.2.3/8", "10.200.0.1", true},
                                         FarOctetsCase{"172.16.0.0/12", "172.31.9.9", true},
                                         FarOctetsCase{"172.16.0.0/12", "172.32.0.1", false},
                                         FarOctetsCase{"203.0.113.7/32", "203.0.113.7", true},
                                         FarOctetsCase{"203.0.113.7/32", "203.0.113.6", false},
                                         FarOctetsCase{"0.0.0.0/0", "255.255.255.255", true}));

// ---- Filter decisions --------------------------------------------------------------------

struct Entry {
    const char* pattern;
    bool include;
};

struct IpFilterCase {
    const char* name;
    // In the order they are added, which matters among entries that fit and among wildcards.
    std::vector<Entry> entries;
    const char* address;
    bool answer;
};

void PrintTo(const IpFilterCase& c, std::ostream* out) {
    *out << c.name;
}

class IpFilterDecisionTest : public testing::TestWithParam<IpFilterCase> {};

// "Exact" here means any entry other than the full wildcard, even one with stars such as 10.*.*.*.
// The first of these that fits gives the answer; only if none fits does the last full wildcard
// give it, and with neither the answer is no.
TEST_P(IpFilterDecisionTest, FirstExactFitOrLastWildcardDecides) {
    const IpFilterCase& c = GetParam();
    Profile profile;
    for (const Entry& entry : c.entries) {
        ASSERT_TRUE(profile.AddIpFilter(entry.pattern, entry.include)) << entry.pattern;
    }
    EXPECT_EQ(TestIpFilter(profile, Octets(c.address)), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, IpFilterDecisionTest,
    testing::Values(
        IpFilterCase{"NoEntries", {}, "10.0.0.1", false},
        IpFilterCase{"Wildcard", {{"*.*.*.*", true}}, "10.0.0.1", true},
        IpFilterCase{"WildcardExclude", {{"*.*.*.*", false}}, "10.0.0.1", false},
        IpFilterCase{"StarsInTheMiddleFit", {{"10.*.*.1", true}}, "10.200.7.1", true},
        IpFilterCase{"StarsInTheMiddleMiss", {{"10.*.*.1", true}}, "10.200.7.2", false},
        IpFilterCase{"ExactFits", {{"192.168.1.7", true}}, "192.168.1.7", true},
        IpFilterCase{"ExactMisses", {{"192.168.1.7", true}}, "192.168.1.70", false},
        IpFilterCase{
            "LastWildcardWins", {{"*.*.*.*", true}, {"*..*.*.*", false}}, "10.0.0.1", false},
        IpFilterCase{
            "LastWildcardWinsBack", {{"*.*.*.*", false}, {"*..*.*.*", true}}, "10.0.0.1", true},
        IpFilterCase{"ExactBeatsEarlierWildcard",
                     {{"*.*.*.*", true}, {"10.*.*.*", false}},
                     "10.0.0.1",
                     false},
        IpFilterCase{
            "ExactBeatsLaterWildcard", {{"10.*.*.*", false}, {"*.*.*.*", true}}, "10.0.0.1", false},
        IpFilterCase{
            "WildcardWhenExactMisses", {{"10.*.*.*", false}, {"*.*.*.*", true}}, "11.0.0.1", true},
        IpFilterCase{
            "FirstExactFitDecides", {{"10.*.*.*", true}, {"10.0.*.*", false}}, "10.0.0.1", true},
        IpFilterCase{"FirstExactFitDecidesExclude",
                     {{"10.0.*.*", false}, {"10.*.*.*", true}},
                     "10.0.0.1",
                     false},
        // The pattern is read into numbers: leading zeros do not matter.
        IpFilterCase{"ComparedAsNumbers", {{"010.*.*.001", true}}, "10.0.0.1", true},
        // Typed with "!", an entry leaves out whatever `include` says; the first fit decides.
        IpFilterCase{
            "TypedNegationLeavesOut", {{"!10.*.*.*", true}, {"*.*.*.*", true}}, "10.0.0.1", false},
        IpFilterCase{"TypedNegationLetsOthersBy",
                     {{"!10.*.*.*", true}, {"*.*.*.*", true}},
                     "11.0.0.1",
                     true},
        IpFilterCase{"NegatedNarrowBeforeIncludedWide",
                     {{"!10.0.*.*", true}, {"10.*.*.*", true}},
                     "10.0.0.1",
                     false},
        IpFilterCase{"NegatedNarrowBeforeIncludedWideOther",
                     {{"!10.0.*.*", true}, {"10.*.*.*", true}},
                     "10.1.0.1",
                     true},
        IpFilterCase{"IncludedNarrowBeforeNegatedWide",
                     {{"10.0.*.*", true}, {"!10.*.*.*", true}},
                     "10.0.0.1",
                     true},
        // A prefix decides in list order like a pattern; "*.*.*.*" still only when none fits.
        IpFilterCase{"NegatedPrefixAfterWildcard",
                     {{"*.*.*.*", true}, {"!100.64.0.0/10", true}},
                     "100.100.0.1",
                     false},
        IpFilterCase{"WildcardWhenPrefixMisses",
                     {{"*.*.*.*", true}, {"!100.64.0.0/10", true}},
                     "100.128.0.1",
                     true},
        IpFilterCase{"FirstFitOfPrefixAndPattern",
                     {{"100.64.0.0/10", true}, {"!100.64.*.*", true}},
                     "100.64.0.1",
                     true},
        IpFilterCase{
            "WholePrefixIsNoWildcard", {{"!0.0.0.0/0", true}, {"*.*.*.*", true}}, "8.8.8.8", false},
        IpFilterCase{"NegatedEntriesAloneCountNothing", {{"!10.*.*.*", true}}, "11.0.0.1", false},
        IpFilterCase{"NegatedWildcardLastWins",
                     {{"*.*.*.*", true}, {"!*..*.*.*", true}},
                     "10.0.0.1",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PortEntry {
    // 0 means any port. The type is the long that AddPortFilter takes, while the port under test
    // is a 16-bit number.
    long port;
    bool include;
};

struct PortFilterCase {
    const char* name;
    std::vector<PortEntry> entries;
    std::uint16_t port;
    bool answer;
};

void PrintTo(const PortFilterCase& c, std::ostream* out) {
    *out << c.name;
}

class PortFilterDecisionTest : public testing::TestWithParam<PortFilterCase> {};

// The same rule as for addresses, with port 0 in the part of the wildcard: the first entry naming
// the port decides, then the last any-port entry, and otherwise the answer is no.
TEST_P(PortFilterDecisionTest, FirstSamePortOrLastAnyPortDecides) {
    const PortFilterCase& c = GetParam();
    Profile profile;
    for (const PortEntry& entry : c.entries) {
        // AddPortFilter takes the include flag first, the reverse of the fields in PortEntry. Bool
        // and long convert to each other silently, so swapped arguments would still compile.
        ASSERT_TRUE(profile.AddPortFilter(entry.include, entry.port)) << entry.port;
    }
    EXPECT_EQ(TestPortFilter(profile, c.port), c.answer);
}

// In SameBeatsEarlierAny the entry for 80 refuses although the any-port entry stands before it.
// AnyWhenNoneSame uses the same entries as SameBeatsLaterAny but asks for port 81, which no entry
// names, so the any-port entry lets it in. A packet whose port really is 0 is covered by the
// any-port entry too.
INSTANTIATE_TEST_SUITE_P(
    Decisions, PortFilterDecisionTest,
    testing::Values(PortFilterCase{"NoEntries", {}, 80, false},
                    PortFilterCase{"AnyPort", {{0, true}}, 80, true},
                    PortFilterCase{"AnyPortExclude", {{0, false}}, 80, false},
                    PortFilterCase{"AnyPortCoversPortZero", {{0, true}}, 0, true},
                    PortFilterCase{"SamePort", {{80, true}}, 80, true},
                    PortFilterCase{"OtherPort", {{80, true}}, 8080, false},
                    PortFilterCase{"HighestPort", {{65535, true}}, 65535, true},
                    PortFilterCase{"SameBeatsEarlierAny", {{0, true}, {80, false}}, 80, false},
                    PortFilterCase{"SameBeatsLaterAny", {{80, false}, {0, true}}, 80, false},
                    PortFilterCase{"AnyWhenNoneSame", {{80, false}, {0, true}}, 81, true},
                    PortFilterCase{"FirstSameDecides", {{443, true}, {80, false}}, 80, false},
                    PortFilterCase{"LeftOutPortOthersCount", {{53, false}, {0, true}}, 443, true},
                    PortFilterCase{"LeftOutAnyPortAfterSame", {{53, true}, {0, false}}, 53, true},
                    PortFilterCase{"LeftOutAnyPortOthers", {{53, true}, {0, false}}, 54, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The local networks in front, then "*.*.*.*", ports "!53" and "0" as typed: what crosses to
// the Internet counts, DNS and what stays on the local networks do not.
struct BilledCase {
    const char* far;
    std::uint16_t farPort;
    bool counted;
};

void PrintTo(const BilledCase& c, std::ostream* out) {
    *out << c.far << ":" << c.farPort;
}

class BilledTest : public MatchTest, public testing::WithParamInterface<BilledCase> {};

// Sets the profile up through the calls that read typed text and insert the local networks, then
// sends one datagram each way. The far end is the same in both, so both must get the same answer.
TEST_P(BilledTest, LocalNetworksAndLeftOutPortsAreNotCounted) {
    const BilledCase& c = GetParam();
    Profile profile;
    profile.SetIp("198.18.0.2");
    ASSERT_TRUE(profile.AddIpFilter("*.*.*.*", true));
    // The profile holds only the wildcard at this point, so the returned number must equal the
    // full list of local networks; a smaller one would mean that some were left out.
    EXPECT_EQ(LocalNetworks::PutInFront(profile), LocalNetworks::Entries().size());
    for (const char* typed : {"!53", "0"}) {
        // Fresh values for each text, so that nothing read from "!53" carries over to "0". As
        // include starts out true, "!53" leaves the port out only if ReadPortFilterText clears the
        // flag.
        bool include = true;
        long port = 0;
        ASSERT_TRUE(Profile::ReadPortFilterText(typed, include, port)) << typed;
        ASSERT_TRUE(profile.AddPortFilter(include, port)) << typed;
    }
    const Bytes down = TestPacket{.source = c.far,
                                  .sourcePort = c.farPort,
                                  .destination = "198.18.0.2",
                                  .destinationPort = 40000,
                                  .protocol = 17,
                                  .length = 100}
                           .Bytes();
    const Bytes up = TestPacket{.source = "198.18.0.2",
                                .sourcePort = 40000,
                                .destination = c.far,
                                .destinationPort = c.farPort,
                                .protocol = 17,
                                .length = 100}
                         .Bytes();
    EXPECT_EQ(Match(profile, down), c.counted);
    EXPECT_EQ(Match(profile, up), c.counted);
    EXPECT_EQ(Today(profile).down, c.counted ? 100.0 : 0.0);
    EXPECT_EQ(Today(profile).up, c.counted ? 100.0 : 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BilledTest,
    testing::Values(BilledCase{"8.8.8.8", 443, true}, BilledCase{"8.8.8.8", 53, false},
                    BilledCase{"10.0.0.1", 443, false}, BilledCase{"9.255.255.255", 443, true},
                    BilledCase{"11.0.0.0", 443, true}, BilledCase{"172.15.255.255", 443, true},
                    BilledCase{"172.16.0.0", 443, false}, BilledCase{"172.24.7.7", 443, false},
                    BilledCase{"172.31.255.255", 443, false}, BilledCase{"172.32.0.0", 443, true},
                    BilledCase{"192.168.1.1", 443, false}, BilledCase{"192.169.0.1", 443, true},
                    BilledCase{"169.254.3.4", 443, false}, BilledCase{"169.253.3.4", 443, true},
                    BilledCase{"223.255.255.255", 443, true},
                    BilledCase{"224.0.0.251", 5353, false},
                    BilledCase{"239.255.255.250", 1900, false}, BilledCase{"240.0.0.1", 443, true},
                    BilledCase{"255.255.255.255", 67, false},
                    BilledCase{"255.255.255.254", 67, true}));

} // namespace
