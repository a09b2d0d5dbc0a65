#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "packets/WireSegments.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t U16(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} << 8 | bytes.at(at + 1);
}

std::uint32_t U32(const Bytes& bytes, std::size_t at) {
    return U16(bytes, at) << 16 | U16(bytes, at + 2);
}

// The captured head of a super-packet: IPv4 header of `ipWords` words (total length
// `totalLength`), then a TCP header of `tcpWords` words (sequence 1000, ACK|PSH|FIN|CWR) or an
// 8-byte UDP header, then `payload` captured payload bytes.
Bytes Head(std::uint8_t ipWords, bool tcp, std::uint8_t tcpWords, std::size_t payload,
           std::uint16_t totalLength = 0) {
    Bytes bytes(ipWords * 4u, 0);
    bytes[0] = static_cast<std::uint8_t>(0x40 | ipWords);
    bytes[2] = static_cast<std::uint8_t>(totalLength >> 8);
    bytes[3] = static_cast<std::uint8_t>(totalLength);
    bytes[9] = tcp ? 6 : 17;
    if (tcp) {
        // A data offset below 5 still occupies a 20-byte header here.
        Bytes header(std::max(tcpWords * 4u, 20u), 0);
        header[7] = 0xE8; // sequence 1000
        header[6] = 0x03;
        header[12] = static_cast<std::uint8_t>(tcpWords << 4);
        header[13] = 0x80 | 0x10 | 0x08 | 0x01; // CWR ACK PSH FIN
        bytes.insert(bytes.end(), header.begin(), header.end());
    } else {
        bytes.insert(bytes.end(), 8, 0);
    }
    bytes.insert(bytes.end(), payload, 0xAB);
    return bytes;
}

// The captured head of an IPv6 super-packet: the fixed header (payload length
// `payloadLength`), an 8-byte Hop-by-Hop options header when `hopByHop`, then a TCP header of
// 20 bytes (sequence 1000, ACK|PSH|FIN|CWR) or an 8-byte UDP header, then `payload` bytes.
Bytes Head6(bool hopByHop, bool tcp, std::size_t payload, std::uint16_t payloadLength = 0) {
    Bytes bytes(40, 0);
    bytes[0] = 0x60;
    bytes[4] = static_cast<std::uint8_t>(payloadLength >> 8);
    bytes[5] = static_cast<std::uint8_t>(payloadLength);
    const std::uint8_t transport = tcp ? 6 : 17;
    bytes[6] = hopByHop ? 0 : transport;
    if (hopByHop) {
        const Bytes options{transport, 0, 1, 4, 0, 0, 0, 0};
        bytes.insert(bytes.end(), options.begin(), options.end());
    }
    if (tcp) {
        Bytes header(20, 0);
        header[6] = 0x03;
        header[7] = 0xE8; // sequence 1000
        header[12] = 0x50;
        header[13] = 0x80 | 0x10 | 0x08 | 0x01; // CWR ACK PSH FIN
        bytes.insert(bytes.end(), header.begin(), header.end());
    } else {
        bytes.insert(bytes.end(), 8, 0);
    }
    bytes.insert(bytes.end(), payload, 0xAB);
    return bytes;
}

struct SegmentCase {
    const char* name;
    Bytes head;
    std::uint32_t frameLength;
    std::uint8_t gsoType;
    std::uint16_t gsoSize;
    std::vector<std::uint32_t> lengths;
};

std::ostream& operator<<(std::ostream& out, const SegmentCase& c) {
    return out << c.name;
}

class WireSegmentsCount : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(WireSegmentsCount, SplitsIntoWireDatagrams) {
    const SegmentCase& c = GetParam();
    const WireSegments segments(c.head, c.frameLength, c.gsoType, c.gsoSize);
    ASSERT_EQ(segments.Count(), c.lengths.size());
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < segments.Count(); ++i) {
        EXPECT_EQ(segments.Length(i), c.lengths[i]) << "segment " << i;
        total += segments.Length(i);
    }
    EXPECT_GT(total, 0u);
}

constexpr std::uint8_t kTcp = WireSegments::kGsoTcpV4;
constexpr std::uint8_t kUdpL4 = WireSegments::kGsoUdpL4;

INSTANTIATE_TEST_SUITE_P(
    Frames, WireSegmentsCount,
    ::testing::Values(
        // 3 full segments and a remainder of 100; headers 20 + 32 (timestamps).
        SegmentCase{"tcp_remainder",
                    Head(5, true, 8, 40),
                    52 + 3 * 1448 + 100,
                    kTcp,
                    1448,
                    {1500, 1500, 1500, 152}},
        SegmentCase{
            "tcp_exact_multiple", Head(5, true, 8, 40), 52 + 2 * 1448, kTcp, 1448, {1500, 1500}},
        // The IPv4 total length of the largest super-packets is 0; it is never used.
        SegmentCase{"tcp_total_length_zero", Head(5, true, 5, 0, 0), 40 + 45 * 1460, kTcp, 1460,
                    std::vector<std::uint32_t>(45, 1500)},
        // IPv4 options and a bare TCP header: the header lengths come from the packet.
        SegmentCase{
            "tcp_ip_options", Head(6, true, 5, 0), 44 + 2 * 1000 + 1, kTcp, 1000, {1044, 1044, 45}},
        SegmentCase{"tcp_ecn_flag",
                    Head(5, true, 8, 0),
                    52 + 2 * 1448,
                    static_cast<std::uint8_t>(kTcp | WireSegments::kGsoEcnFlag),
                    1448,
                    {1500, 1500}},
        SegmentCase{
            "udp_l4", Head(5, false, 0, 0), 28 + 3 * 1472 - 2, kUdpL4, 1472, {1500, 1500, 1498}},
        // IPv4 fragments of one UDP datagram: only the IPv4 header repeats.
        SegmentCase{"udp_fragments",
                    Head(5, false, 0, 0),
                    20 + 8 + 5000,
                    WireSegments::kGsoUdp,
                    1480,
                    {1500, 1500, 1500, 588}},
        // A super-packet that cannot be split counts as one datagram of its real length.
        SegmentCase{"gso_size_zero", Head(5, true, 8, 0), 3000, kTcp, 0, {3000}},
        SegmentCase{"headers_not_captured",
                    Bytes{0x45, 0, 0, 0, 0, 0, 0, 0, 0, 6},
                    3000,
                    kTcp,
                    1448,
                    {3000}},
        SegmentCase{"tcp_offset_below_five", Head(5, true, 3, 0), 3000, kTcp, 1448, {3000}},
        SegmentCase{"headers_only", Head(5, true, 8, 0), 52, kTcp, 1448, {52}},
        SegmentCase{"ipv6_type", Head(5, true, 8, 0), 3000, 4, 1448, {3000}},
        // Plain frames: the real length, less link-layer padding after a short datagram.
        SegmentCase{"plain", Head(5, false, 0, 100, 128), 128, 0, 0, {128}},
        SegmentCase{"ethernet_padding", Head(5, false, 0, 4, 32), 46, 0, 0, {32}},
        SegmentCase{"total_length_larger", Head(5, false, 0, 4, 900), 46, 0, 0, {46}},
        SegmentCase{"total_length_bogus", Head(5, false, 0, 4, 12), 46, 0, 0, {46}},
        SegmentCase{"plain_beyond_buffer", Head(5, false, 0, 92, 5028), 5028, 0, 0, {5028}},
        // IPv6: the fixed header and any extension headers repeat in front of every segment.
        SegmentCase{"tcp6",
                    Head6(false, true, 40),
                    60 + 3 * 1440 + 20,
                    WireSegments::kGsoTcpV6,
                    1440,
                    {1500, 1500, 1500, 80}},
        SegmentCase{"tcp6_hop_by_hop",
                    Head6(true, true, 0),
                    68 + 2 * 1432,
                    WireSegments::kGsoTcpV6,
                    1432,
                    {1500, 1500}},
        SegmentCase{
            "udp6_l4", Head6(false, false, 0), 48 + 2 * 1452 + 7, kUdpL4, 1452, {1500, 1500, 55}},
        // An IPv6 frame marked as an IPv4 TCP super-packet, or as UDP fragmentation offload,
        // counts as one datagram.
        SegmentCase{"tcp6_marked_v4", Head6(false, true, 0), 3000, kTcp, 1440, {3000}},
        SegmentCase{
            "udp6_fragments", Head6(false, false, 0), 3000, WireSegments::kGsoUdp, 1440, {3000}},
        SegmentCase{"tcp6_headers_not_captured",
                    Bytes{0x60, 0, 0, 0, 0, 0, 6},
                    3000,
                    WireSegments::kGsoTcpV6,
                    1440,
                    {3000}},
        SegmentCase{"ipv6_plain", Head6(false, false, 100, 108), 148, 0, 0, {148}},
        SegmentCase{"ipv6_ethernet_padding", Head6(false, false, 0, 8), 60, 0, 0, {48}},
        SegmentCase{"ipv6_jumbo_length", Head6(false, false, 0, 0), 70000, 0, 0, {70000}}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return info.param.name; });

// A frame length near 4 GiB: the count is rounded up without wrapping, and the lengths still
// add up to the frame.
TEST(WireSegmentsCountLimits, LengthNearFourGibibytes) {
    const Bytes head = Head(5, false, 0, 0);
    const WireSegments segments(head, 0xffffffffu, WireSegments::kGsoUdp, 0xff03);
    const std::uint64_t payload = 0xffffffffu - 20u;
    ASSERT_EQ(segments.Count(), (payload + 0xff02) / 0xff03);
    const std::uint32_t last = segments.Count() - 1;
    EXPECT_EQ(segments.Length(0), 20u + 0xff03);
    EXPECT_EQ(std::uint64_t{segments.Length(last)} - 20 + std::uint64_t{last} * 0xff03, payload);
}

TEST(WireSegmentsWrite, EverySegmentCarriesItsOwnHeaders) {
    const Bytes head = Head(5, true, 8, 40);
    const WireSegments segments(head, 52 + 2 * 1448 + 100, kTcp, 1448);
    ASSERT_EQ(segments.Count(), 3u);

    struct Expected {
        std::uint32_t length;
        std::uint32_t sequence;
        std::uint8_t flags;
        std::size_t copied;
    };
    const Expected expected[] = {
        {1500, 1000, 0x80 | 0x10, 92},                  // CWR only on the first; captured payload
        {1500, 1000 + 1448, 0x10, 52},                  // headers only
        {152, 1000 + 2 * 1448, 0x10 | 0x08 | 0x01, 52}, // PSH and FIN only on the last
    };
    for (std::uint32_t i = 0; i < 3; ++i) {
        Bytes out(2048, 0xEE);
        EXPECT_EQ(segments.Write(i, out), expected[i].copied);
        EXPECT_EQ(U16(out, 2), expected[i].length) << i;
        EXPECT_EQ(U32(out, 24), expected[i].sequence) << i;
        EXPECT_EQ(out[33], expected[i].flags) << i;
        EXPECT_EQ(out[expected[i].copied], 0xEE) << "wrote past the segment's bytes";
    }
    // The frame itself is left as it is.
    EXPECT_EQ(U32(head, 24), 1000u);
}

TEST(WireSegmentsWrite, UdpSegmentsGetTheirUdpLength) {
    const Bytes head = Head(5, false, 0, 0);
    const WireSegments segments(head, 28 + 1472 + 10, kUdpL4, 1472);
    Bytes out(64, 0);
    segments.Write(1, out);
    EXPECT_EQ(U16(out, 2), 38u);
    EXPECT_EQ(U16(out, 24), 18u);
}

TEST(WireSegmentsWrite, Ipv6SegmentsGetTheirPayloadLengthAfterTheExtensionHeaders) {
    const Bytes head = Head6(true, true, 0);
    const WireSegments segments(head, 68 + 1432 + 100, WireSegments::kGsoTcpV6, 1432);
    ASSERT_EQ(segments.Count(), 2u);
    Bytes out(128, 0);
    EXPECT_EQ(segments.Write(1, out), 68u);
    EXPECT_EQ(U16(out, 4), 168u - 40u); // payload length: extension + TCP headers + slice
    EXPECT_EQ(U32(out, 48 + 4), 1000u + 1432u);
    EXPECT_EQ(out[48 + 13], 0x10 | 0x08 | 0x01);

    const Bytes udp = Head6(false, false, 0);
    const WireSegments datagrams(udp, 48 + 1452 + 10, kUdpL4, 1452);
    segments.Write(0, out);
    datagrams.Write(1, out);
    EXPECT_EQ(U16(out, 4), 18u);
    EXPECT_EQ(U16(out, 44), 18u); // UDP length
}

TEST(WireSegmentsWrite, NeverWritesPastTheBuffer) {
    const Bytes head = Head(5, true, 8, 40);
    const WireSegments segments(head, 52 + 2 * 1448, kTcp, 1448);
    const WireSegments plain(head, 92, 0, 0);
    for (const std::size_t size : {0u, 1u, 3u, 25u, 33u, 51u}) {
        Bytes out(size + 8, 0xEE);
        const std::span<std::uint8_t> window(out.data(), size);
        EXPECT_EQ(segments.Write(1, window), size);
        EXPECT_EQ(plain.Write(0, window), size);
        for (std::size_t i = size; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xEE) << "size " << size << " byte " << i;
        }
    }
}

} // namespace
