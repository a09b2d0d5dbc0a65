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

#include "DayClock.h"
#include "FixedDayTest.h"
#include "IpHeader.h"
#include "LocalNetworks.h"
#include "Profile.h"
#include "ProfileMatcher.h"
#include "TcpHeader.h"
#include "TestPackets.h"
#include "UdpHeader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A 20-byte IPv4 header followed by `rest`, as one exactly sized buffer.
Bytes WithIpHeader(std::initializer_list<std::uint8_t> rest) {
    Bytes bytes = TestPacket{.length = 20}.Bytes();
    bytes.insert(bytes.end(), rest);
    return bytes;
}

// ---- IPv4 header -------------------------------------------------------------------------

TEST(IpHeaderDecode, ReadsEveryField) {
    const Bytes bytes{0x45, 0xB8, 0x05, 0xDC, 0x1C, 0x46, 0x40, 0x00, 0x40, 0x06,
                      0xB1, 0xE6, 0xC0, 0xA8, 0x01, 0x07, 0x0A, 0x00, 0x00, 0x01};
    IpHeader ip;
    ASSERT_TRUE(ip.Decode(bytes));
    EXPECT_EQ(ip.version, 4);
    EXPECT_EQ(ip.headerLength, 5);
    EXPECT_EQ(ip.precedence, 5);
    EXPECT_TRUE(ip.delay);
    EXPECT_TRUE(ip.throughput);
    EXPECT_FALSE(ip.reliability);
    EXPECT_EQ(ip.totalLength, 1500);
    EXPECT_EQ(ip.identification, 0x1C46);
    EXPECT_FALSE(ip.reservedFlag);
    EXPECT_TRUE(ip.dontFragment);
    EXPECT_FALSE(ip.moreFragments);
    EXPECT_EQ(ip.fragmentOffset, 0);
    EXPECT_EQ(ip.timeToLive, 64);
    EXPECT_EQ(ip.protocol, 6);
    EXPECT_EQ(ip.headerChecksum, 0xB1E6);
    EXPECT_EQ(ip.SourceAddress(), "192.168.1.7");
    EXPECT_EQ(ip.DestinationAddress(), "10.0.0.1");
}

TEST(IpHeaderDecode, FlagsAndFragmentOffsetShareBytesSixAndSeven) {
    Bytes bytes = TestPacket{.length = 20}.Bytes();
    bytes[1] = 0x04;
    bytes[6] = 0xBF;
    bytes[7] = 0xFF;
    IpHeader ip;
    ASSERT_TRUE(ip.Decode(bytes));
    EXPECT_EQ(ip.precedence, 0);
    EXPECT_TRUE(ip.reliability);
    EXPECT_TRUE(ip.reservedFlag);
    EXPECT_FALSE(ip.dontFragment);
    EXPECT_TRUE(ip.moreFragments);
    EXPECT_EQ(ip.fragmentOffset, 0x1FFF);
}

struct AddressCase {
    std::array<std::uint8_t, 4> bytes;
    const char* text;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.text;
}

class AddressTextTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTextTest, DottedQuadWithoutLeadingZeros) {
    const AddressCase& c = GetParam();
    Bytes bytes = TestPacket{.length = 20}.Bytes();
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + 12);
    std::copy(c.bytes.rbegin(), c.bytes.rend(), bytes.begin() + 16);
    const std::string reversed = std::to_string(c.bytes[3]) + "." + std::to_string(c.bytes[2]) +
                                 "." + std::to_string(c.bytes[1]) + "." +
                                 std::to_string(c.bytes[0]);
    IpHeader ip;
    ASSERT_TRUE(ip.Decode(bytes));
    EXPECT_EQ(ip.SourceAddress(), c.text);
    EXPECT_EQ(ip.DestinationAddress(), reversed);
    EXPECT_EQ(ip.sourceAddress[ip.SourceAddress().size()], '\0');
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressTextTest,
                         testing::Values(AddressCase{{0x0A, 0x00, 0x00, 0x01}, "10.0.0.1"},
                                         AddressCase{{0xFF, 0xFF, 0xFF, 0xFF}, "255.255.255.255"},
                                         AddressCase{{0x00, 0x00, 0x00, 0x00}, "0.0.0.0"},
                                         AddressCase{{0xC0, 0xA8, 0x00, 0x64}, "192.168.0.100"},
                                         AddressCase{{0x09, 0x0A, 0x63, 0x64}, "9.10.99.100"}));

// The matcher compares a profile's `ip` with a packet's destination through ParseAddress, so it
// must accept exactly the texts FormatAddress writes and read them back to the same bytes.
struct ParseAddressCase {
    std::string text;
    bool accepted;
    std::uint32_t address = 0;
};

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
// the formatter writes it for the address read, and agrees with inet_pton, which also refuses
// leading zeros.
TEST(ParseAddress, AgreesWithTheFormatterOnNearMisses) {
    const std::array<const char*, 7> good{"0", "7", "25", "99", "100", "249", "255"};
    const std::array<const char*, 10> bad{"00", "01", "256", "",  "1234",
                                          " 1", "+1", "-1",  "*", "9 "};
    const std::array<const char*, 3> badSeparators{"..", "", " ."};
    std::mt19937 random(20050615);
    // One in eight pieces and one in ten separators is a near miss, and one text in five has
    // three or five fields, so about a third of the texts are canonical.
    const auto piece = [&] {
        return random() % 8 == 0 ? bad[random() % bad.size()] : good[random() % good.size()];
    };
    const auto separator = [&] {
        return random() % 10 == 0 ? badSeparators[random() % badSeparators.size()] : ".";
    };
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
        EXPECT_EQ(ok, inet_pton(AF_INET, text.c_str(), &reference) == 1) << '"' << text << '"';
        if (ok) {
            ++accepted;
            EXPECT_EQ(address, ntohl(reference.s_addr)) << text;
            const std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
            IpHeader::AddressText formatted{};
            IpHeader::FormatAddress(bytes, formatted);
            EXPECT_EQ(std::string_view(formatted.data()), text);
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
            IpHeader::AddressText text{};
            IpHeader::FormatAddress(bytes, text);
            std::uint32_t address = 0;
            ASSERT_TRUE(IpHeader::ParseAddress(text.data(), address)) << text.data();
            EXPECT_EQ(address, std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                   std::uint32_t{bytes[2]} << 8 | bytes[3]);
        }
    }
}

// ---- Transport headers -------------------------------------------------------------------

TEST(TcpHeaderDecode, ReadsEveryFieldFromByteTwenty) {
    const Bytes bytes = WithIpHeader({0x01, 0xBB, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x80, 0x00,
                                      0x00, 0x00, 0x50, 0x3F, 0xFF, 0xFE, 0xAB, 0xCD, 0x00, 0x07});
    TcpHeader tcp;
    ASSERT_TRUE(tcp.Decode(bytes));
    EXPECT_EQ(tcp.sourcePort, 443);
    EXPECT_EQ(tcp.destinationPort, 65535);
    EXPECT_EQ(tcp.sequenceNumber, 1u);
    EXPECT_EQ(tcp.acknowledgementNumber, 0x80000000u);
    EXPECT_EQ(tcp.dataOffset, 5);
    EXPECT_EQ(tcp.reserved, 0);
    EXPECT_TRUE(tcp.urg && tcp.ack && tcp.psh && tcp.rst && tcp.syn && tcp.fin);
    EXPECT_EQ(tcp.window, 0xFFFE);
    EXPECT_EQ(tcp.checksum, 0xABCD);
    EXPECT_EQ(tcp.urgentPointer, 7);
}

TEST(UdpHeaderDecode, ReadsEveryFieldFromByteTwenty) {
    const Bytes bytes = WithIpHeader({0x00, 0x35, 0xC3, 0x50, 0x00, 0x1C, 0x12, 0x34});
    UdpHeader udp;
    ASSERT_TRUE(udp.Decode(bytes));
    EXPECT_EQ(udp.sourcePort, 53);
    EXPECT_EQ(udp.destinationPort, 50000);
    EXPECT_EQ(udp.length, 28);
    EXPECT_EQ(udp.checksum, 0x1234);
}

struct PortBytesCase {
    std::uint8_t high;
    std::uint8_t low;
    std::int32_t port;
};

class PortBytesTest : public testing::TestWithParam<PortBytesCase> {};

TEST_P(PortBytesTest, BothLayoutsReadTheSamePortsInHostOrder) {
    const PortBytesCase& c = GetParam();
    Bytes bytes = TestPacket{.length = 40}.Bytes();
    bytes[20] = c.high;
    bytes[21] = c.low;
    bytes[22] = c.high;
    bytes[23] = c.low;
    TcpHeader tcp;
    UdpHeader udp;
    ASSERT_TRUE(tcp.Decode(bytes));
    ASSERT_TRUE(udp.Decode(bytes));
    EXPECT_EQ(tcp.sourcePort, c.port);
    EXPECT_EQ(tcp.destinationPort, c.port);
    EXPECT_EQ(udp.sourcePort, c.port);
    EXPECT_EQ(udp.destinationPort, c.port);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortBytesTest,
                         testing::Values(PortBytesCase{0x01, 0xBB, 443},
                                         PortBytesCase{0xFF, 0xFF, 65535},
                                         PortBytesCase{0x00, 0x00, 0},
                                         PortBytesCase{0x00, 0x50, 80},
                                         PortBytesCase{0x80, 0x00, 32768}));

struct ReservedCase {
    std::uint8_t byte12;
    std::uint8_t byte13;
    std::int32_t reserved;
    std::int32_t dataOffset;
};

class ReservedBitsTest : public testing::TestWithParam<ReservedCase> {};

TEST_P(ReservedBitsTest, TcpHeaderTestAcceptsOnlyZeroReservedBits) {
    const ReservedCase& c = GetParam();
    TestPacket packet;
    packet.tcpOffsetByte = c.byte12;
    packet.tcpFlagsByte = c.byte13;
    TcpHeader tcp;
    ASSERT_TRUE(tcp.Decode(packet.Bytes()));
    EXPECT_EQ(tcp.reserved, c.reserved);
    EXPECT_EQ(tcp.dataOffset, c.dataOffset);
    EXPECT_EQ(tcp.IsTcpHeader(), c.reserved == 0);
}

TEST_P(ReservedBitsTest, ByteTestAgreesWithTheDecodedHeader) {
    const ReservedCase& c = GetParam();
    const Bytes bytes = TestPacket{.tcpOffsetByte = c.byte12, .tcpFlagsByte = c.byte13}.Bytes();
    EXPECT_EQ(TcpHeader::HasTcpHeader(bytes), c.reserved == 0);
    // Too short for the TCP layout: never a TCP header, whatever the bytes that are there.
    EXPECT_FALSE(TcpHeader::HasTcpHeader(std::span(bytes).first(39)));
}

INSTANTIATE_TEST_SUITE_P(Reserved, ReservedBitsTest,
                         testing::Values(ReservedCase{0x50, 0x02, 0, 5}, // SYN
                                         ReservedCase{0x50, 0xC2, 3, 5}, // CWR, ECE, SYN
                                         ReservedCase{0x51, 0x10, 4, 5},
                                         ReservedCase{0x50, 0x40, 1, 5},
                                         ReservedCase{0x58, 0x00, 32, 5},
                                         ReservedCase{0xFF, 0xFF, 63, 15},
                                         ReservedCase{0xF0, 0x3F, 0, 15}));

TEST(TransportLayout, OptionsInTheIpHeaderAreReadAsPorts) {
    // Header length 6: the router-alert option 94 04 00 00 fills bytes 20..23, yet the
    // transport header is still taken at byte 20.
    Bytes bytes = TestPacket{.sourcePort = 1234, .destinationPort = 80}.Bytes();
    bytes[0] = 0x46;
    bytes[20] = 0x94;
    bytes[21] = 0x04;
    bytes[22] = 0x00;
    bytes[23] = 0x00;
    IpHeader ip;
    TcpHeader tcp;
    UdpHeader udp;
    ASSERT_TRUE(ip.Decode(bytes));
    ASSERT_TRUE(tcp.Decode(bytes));
    ASSERT_TRUE(udp.Decode(bytes));
    EXPECT_EQ(ip.headerLength, 6);
    EXPECT_EQ(tcp.sourcePort, 0x9404);
    EXPECT_EQ(tcp.destinationPort, 0);
    EXPECT_EQ(udp.sourcePort, 0x9404);
    EXPECT_EQ(udp.destinationPort, 0);
}

// A 60-byte ICMP echo request: type 8, code 0, checksum, identifier, sequence, payload.
Bytes IcmpEcho(const std::string& source, const std::string& destination) {
    Bytes bytes = TestPacket{.source = source, .destination = destination, .protocol = 1}.Bytes();
    std::fill(bytes.begin() + 20, bytes.end(), 0xA5);
    bytes[20] = 0x08;
    bytes[21] = 0x00;
    bytes[22] = 0x3C;
    bytes[23] = 0x7E;
    return bytes;
}

TEST(TransportLayout, IcmpIsReadThroughTheTcpLayout) {
    const Bytes bytes = IcmpEcho("192.168.1.5", "10.1.2.3");
    TcpHeader tcp;
    ASSERT_TRUE(tcp.Decode(bytes));
    EXPECT_EQ(tcp.sourcePort, 0x0800);      // type and code
    EXPECT_EQ(tcp.destinationPort, 0x3C7E); // the ICMP checksum
}

struct ShortCase {
    std::size_t length;
    bool ip;
    bool udp;
    bool tcp;
};

class ShortBufferTest : public testing::TestWithParam<ShortCase> {};

TEST_P(ShortBufferTest, DecodersNeverReadPastTheBuffer) {
    const ShortCase& c = GetParam();
    // Filled with a non-zero value so that anything read would show.
    const Bytes bytes(c.length, 0xEE);
    IpHeader ip;
    TcpHeader tcp;
    UdpHeader udp;
    EXPECT_EQ(ip.Decode(bytes), c.ip);
    EXPECT_EQ(tcp.Decode(bytes), c.tcp);
    EXPECT_EQ(udp.Decode(bytes), c.udp);
    if (!c.ip) {
        EXPECT_EQ(ip.version, 0);
        EXPECT_EQ(ip.SourceAddress(), "");
        EXPECT_EQ(ip.DestinationAddress(), "");
    }
    if (!c.tcp) {
        EXPECT_EQ(tcp.sourcePort, 0);
        EXPECT_EQ(tcp.reserved, 0);
        EXPECT_EQ(tcp.urgentPointer, 0);
    }
    if (!c.udp) {
        EXPECT_EQ(udp.sourcePort, 0);
        EXPECT_EQ(udp.checksum, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ShortBufferTest,
    testing::Values(ShortCase{0, false, false, false}, ShortCase{1, false, false, false},
                    ShortCase{19, false, false, false}, ShortCase{20, true, false, false},
                    ShortCase{27, true, false, false}, ShortCase{28, true, true, false},
                    ShortCase{39, true, true, false}, ShortCase{40, true, true, true}));

TEST(ShortBuffer, ReusedRecordIsClearedWhenTheNextBufferIsShort) {
    IpHeader ip;
    ASSERT_TRUE(ip.Decode(TestPacket{}.Bytes()));
    ASSERT_NE(ip.SourceAddress(), "");
    EXPECT_FALSE(ip.Decode(std::span<const std::uint8_t>{}));
    EXPECT_EQ(ip.SourceAddress(), "");
    EXPECT_EQ(ip.timeToLive, 0);
}

// ---- Matching ----------------------------------------------------------------------------

class MatchTest : public FixedDayTest {
  protected:
    // A profile bound to `ip` with the given filter entries, all include.
    static Profile Make(const std::string& ip, std::initializer_list<const char*> patterns,
                        std::initializer_list<long> ports) {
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

    static bool Match(Profile& profile, const Bytes& bytes) {
        return MatchPacket(profile, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
};

struct DirectionCase {
    const char* name;
    const char* source;
    std::uint16_t sourcePort;
    const char* destination;
    std::uint16_t destinationPort;
    bool matches;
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
    std::int32_t length;
    std::uint8_t tcpFlagsByte;
    bool matches;
};

void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << c.length << " bytes, byte 33 " << int{c.tcpFlagsByte};
}

class DefaultProfileTest : public MatchTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(DefaultProfileTest, MatchesEveryPacketLongerThan28Bytes) {
    const LengthCase& c = GetParam();
    Profile profile = Make("192.168.1.5", {"*.*.*.*"}, {0});
    const Bytes bytes = TestPacket{.source = "203.0.113.9",
                                   .sourcePort = 443,
                                   .destination = "192.168.1.5",
                                   .destinationPort = 50000,
                                   .length = static_cast<std::size_t>(c.length < 0 ? 0 : c.length),
                                   .tcpFlagsByte = c.tcpFlagsByte}
                            .Bytes();
    EXPECT_EQ(MatchPacket(profile, bytes.data(), c.length), c.matches);
    // The full length is counted, headers included, and nothing else.
    EXPECT_EQ(Today(profile).down, c.matches ? c.length : 0.0);
    EXPECT_EQ(Today(profile).up, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, DefaultProfileTest,
    testing::Values(LengthCase{-1, 0x10, false}, LengthCase{0, 0x10, false},
                    LengthCase{20, 0x10, false}, LengthCase{21, 0x10, false},
                    LengthCase{28, 0x10, false}, LengthCase{29, 0x10, true},
                    LengthCase{40, 0x10, true}, LengthCase{41, 0x10, true},
                    // Reserved bits set: not TCP, read as UDP instead, still a match.
                    LengthCase{41, 0xC2, true}, LengthCase{1500, 0x10, true},
                    LengthCase{1500, 0xC2, true}));

TEST_F(MatchTest, LongDatagramIsReadOnlyAsFarAsItsHeaders) {
    // The capture keeps only the headers of a long datagram but reports its real length.
    Profile profile = Make("192.168.1.5", {"*.*.*.*"}, {443});
    const Bytes headers =
        TestPacket{
            .source = "203.0.113.9", .sourcePort = 443, .destination = "192.168.1.5", .length = 40}
            .Bytes();
    EXPECT_TRUE(MatchPacket(profile, headers.data(), 1500));
    EXPECT_EQ(Today(profile).down, 1500.0);
}

TEST_F(MatchTest, NullPacketNeverMatches) {
    Profile profile = Make("192.168.1.5", {"*.*.*.*"}, {0});
    EXPECT_FALSE(MatchPacket(profile, nullptr, 60));
    EXPECT_TRUE(profile.years.empty());
}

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

// The direction compares the destination with the profile's `ip` as text: an `ip` that the
// address formatter would never write equals no destination, so the packet is an upload even
// when the numbers agree.
struct ProfileIpCase {
    std::string ip;
    bool isDown;
};

void PrintTo(const ProfileIpCase& c, std::ostream* out) {
    *out << '"' << c.ip << '"';
}

class ProfileIpTextTest : public MatchTest, public testing::WithParamInterface<ProfileIpCase> {};

TEST_P(ProfileIpTextTest, OnlyTheExactTextMakesADownload) {
    const ProfileIpCase& c = GetParam();
    Profile profile = Make(c.ip, {"*.*.*.*"}, {0});
    const Bytes bytes = TestPacket{.source = "192.0.2.9",
                                   .sourcePort = 80,
                                   .destination = "10.0.0.1",
                                   .destinationPort = 3000}
                            .Bytes();
    bool isDown = !c.isDown;
    EXPECT_TRUE(MatchPacket(profile, bytes.data(), 60, isDown));
    EXPECT_EQ(isDown, c.isDown);
    EXPECT_EQ(Today(profile).down, c.isDown ? 60.0 : 0.0);
    EXPECT_EQ(Today(profile).up, c.isDown ? 0.0 : 60.0);

    // The filters test the far end the direction chose: only the destination end fits here.
    Profile destinationOnly = Make(c.ip, {"10.0.0.1"}, {3000});
    EXPECT_EQ(Match(destinationOnly, bytes), !c.isDown);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProfileIpTextTest,
    testing::Values(ProfileIpCase{"10.0.0.1", true}, ProfileIpCase{"192.0.2.9", false},
                    ProfileIpCase{"10.0.0.10", false}, ProfileIpCase{"", false},
                    ProfileIpCase{"010.0.0.1", false}, ProfileIpCase{"10.0.0.01", false},
                    ProfileIpCase{" 10.0.0.1", false}, ProfileIpCase{"10.0.0.1 ", false},
                    ProfileIpCase{"10..0.0.1", false}, ProfileIpCase{"10.0.0.1.", false},
                    ProfileIpCase{"+10.0.0.1", false}, ProfileIpCase{"10.0.0", false},
                    ProfileIpCase{"10.0.0.1.0", false}, ProfileIpCase{"10.0.0.257", false},
                    ProfileIpCase{std::string("10.0.0.1\0", 9), false}));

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

TEST_P(FarOctetsTest, PacketBytesDecideAsTheirText) {
    const FarOctetsCase& c = GetParam();
    Profile down = Make("198.51.100.1", {c.pattern}, {0});
    Profile up = Make("198.51.100.2", {c.pattern}, {0});
    const Bytes bytes = TestPacket{.source = c.address, .destination = "198.51.100.1"}.Bytes();
    const Bytes reply = TestPacket{.source = "198.51.100.2", .destination = c.address}.Bytes();
    EXPECT_EQ(TestIpFilter(down, c.address), c.fits);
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
    std::vector<Entry> entries;
    const char* address;
    bool answer;
};

void PrintTo(const IpFilterCase& c, std::ostream* out) {
    *out << c.name;
}

class IpFilterDecisionTest : public testing::TestWithParam<IpFilterCase> {};

TEST_P(IpFilterDecisionTest, FirstExactFitOrLastWildcardDecides) {
    const IpFilterCase& c = GetParam();
    Profile profile;
    for (const Entry& entry : c.entries) {
        ASSERT_TRUE(profile.AddIpFilter(entry.pattern, entry.include)) << entry.pattern;
    }
    EXPECT_EQ(TestIpFilter(profile, c.address), c.answer);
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
        // The address is read back into numbers: leading zeros and runs of dots do not matter.
        IpFilterCase{"ComparedAsNumbers", {{"010.*.*.001", true}}, "10.0.0.1", true},
        IpFilterCase{"AddressWithRunsOfDots", {{"10.0.0.1", true}}, "10..0.0.1", true},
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
        // An address read from text with a "*" lies in no prefix.
        IpFilterCase{"StarAddressInNoPrefix", {{"0.0.0.0/0", true}}, "10.*.0.1", false},
        IpFilterCase{"NegatedEntriesAloneCountNothing", {{"!10.*.*.*", true}}, "11.0.0.1", false},
        IpFilterCase{
            "NegatedWildcardLastWins", {{"*.*.*.*", true}, {"!*..*.*.*", true}}, "10.0.0.1", false},
        IpFilterCase{"AddressTooShort", {{"*.*.*.*", true}}, "10.0.1", false},
        IpFilterCase{"AddressEmpty", {{"*.*.*.*", true}}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PortEntry {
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

TEST_P(PortFilterDecisionTest, FirstSamePortOrLastAnyPortDecides) {
    const PortFilterCase& c = GetParam();
    Profile profile;
    for (const PortEntry& entry : c.entries) {
        ASSERT_TRUE(profile.AddPortFilter(entry.include, entry.port)) << entry.port;
    }
    EXPECT_EQ(TestPortFilter(profile, c.port), c.answer);
}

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

TEST_P(BilledTest, LocalNetworksAndLeftOutPortsAreNotCounted) {
    const BilledCase& c = GetParam();
    Profile profile;
    profile.SetIp("198.18.0.2");
    ASSERT_TRUE(profile.AddIpFilter("*.*.*.*", true));
    EXPECT_EQ(LocalNetworks::PutInFront(profile), LocalNetworks::Entries().size());
    for (const char* typed : {"!53", "0"}) {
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
