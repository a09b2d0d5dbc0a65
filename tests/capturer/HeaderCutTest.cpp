// What of a frame's headers the capture program sends: no identifier, sequence number,
// checksum, option or payload byte, and everything the windows' process reads unchanged.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capturer/HeaderCut.h"
#include "packets/Ipv6Header.h"
#include "packets/TcpHeader.h"
#include "packets/WireSegments.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Half-open byte ranges [first, second).
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr std::uint8_t kSecret = 0xa5;

struct Case {
    const char* name;
    Bytes bytes;
    // Identifiers, sequence numbers, checksums, options and payload: must be all zero after.
    Ranges secret;
};

// An IPv4 header of `ihl` bytes (options filled with secrets) for `protocol`, fragment offset
// `offset` (8-byte units), and `transport` bytes after it filled with secrets.
Case Ipv4(const char* name, std::uint8_t protocol, std::size_t ihl, std::uint16_t offset,
          std::size_t transport) {
    Case made{name, Bytes(ihl + transport, kSecret), {{4, 6}, {10, 12}}};
    Bytes& b = made.bytes;
    b[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    b[1] = 0x10;
    b[2] = 0x05;
    b[3] = 0xdc;
    b[6] = static_cast<std::uint8_t>(offset >> 8);
    b[7] = static_cast<std::uint8_t>(offset);
    b[8] = 64;
    b[9] = protocol;
    for (std::size_t i = 12; i < 20; ++i) {
        b[i] = static_cast<std::uint8_t>(10 + i);
    }
    if (ihl > 24) {
        b[20] = b[21] = b[22] = b[23] = 1; // options the match reads as ports
        made.secret.push_back({24, ihl});
    } else if (ihl == 24) {
        b[20] = b[21] = b[22] = b[23] = 1;
    }
    return made;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    {
        Case c = Ipv4("IPv4 UDP DNS query", 17, 20, 0, 8 + 32);
        Bytes& b = c.bytes;
        b[20] = 0xc3, b[21] = 0x50, b[22] = 0, b[23] = 53, b[24] = 0, b[25] = 40;
        c.secret.push_back({26, 32});
        c.secret.push_back({34, 60}); // 32..33 carry the layout test's answer
        cases.push_back(std::move(c));
    }
    {
        Case c = Ipv4("IPv4 TCP with timestamps", 6, 20, 0, 32);
        Bytes& b = c.bytes;
        b[20] = 0x01, b[21] = 0xbb, b[22] = 0xd4, b[23] = 0x31;
        b[32] = 0x80, b[33] = 0x18; // data offset 8 words, ACK PSH
        c.secret.push_back({24, 32});
        c.secret.push_back({34, 52});
        cases.push_back(std::move(c));
    }
    {
        Case c = Ipv4("IPv4 TCP with IP options", 6, 28, 0, 20);
        Bytes& b = c.bytes;
        b[28] = 0x01, b[29] = 0xbb, b[30] = 0xd4, b[31] = 0x31;
        b[40] = 0x50, b[41] = 0x10;
        c.secret.push_back({32, 40});
        c.secret.push_back({42, 48});
        cases.push_back(std::move(c));
    }
    {
        Case c = Ipv4("IPv4 later fragment", 17, 20, 185, 40);
        c.secret.push_back({20, 32});
        c.secret.push_back({34, 60});
        cases.push_back(std::move(c));
    }
    // A protocol the cut knows no layout of, its first word at `ihl` and 20 bytes in all after
    // the header. Behind 20 bytes that word is bytes 20..23, which the match reads as ports
    // whatever the protocol, and it crosses; behind options the match reads its "ports" in the
    // options and nothing reads the word: an ICMP checksum, a raw-IP protocol's payload.
    const auto firstWord = [](const char* name, std::uint8_t protocol, std::size_t ihl,
                              std::array<std::uint8_t, 4> word) {
        Case c = Ipv4(name, protocol, ihl, 0, 20);
        std::copy(word.begin(), word.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(ihl));
        c.secret.push_back({ihl == 20 ? 24 : ihl, 32});
        c.secret.push_back({34, ihl + 20});
        return c;
    };
    cases.push_back(firstWord("IPv4 ICMP echo", 1, 20, {8, 0, 0x12, 0x34}));
    cases.push_back(firstWord("IPv4 ESP", 50, 20, {0, 0, 0x10, 0x01})); // SPI
    cases.push_back(firstWord("IPv4 GRE", 47, 20, {0, 0, 0x08, 0}));
    cases.push_back(firstWord("IPv4 protocol 253", 253, 20, {0xde, 0xad, 0xbe, 0xef}));
    cases.push_back(firstWord("IPv4 ICMP echo behind IP options", 1, 24, {8, 0, 0x12, 0x34}));
    cases.push_back(
        firstWord("IPv4 protocol 253 behind IP options", 253, 28, {0xde, 0xad, 0xbe, 0xef}));
    // IPv6: version, traffic class and flow label (secret), then lengths and addresses.
    const auto ipv6 = [](const char* name, std::uint8_t next, std::size_t after) {
        Case c{name, Bytes(40 + after, kSecret), {{2, 4}}};
        Bytes& b = c.bytes;
        b[0] = 0x60;
        b[1] = 0x05; // low nibble: flow label
        b[4] = 0, b[5] = static_cast<std::uint8_t>(after);
        b[6] = next;
        b[7] = 64;
        for (std::size_t i = 8; i < 40; ++i) {
            b[i] = static_cast<std::uint8_t>(i);
        }
        return c;
    };
    {
        Case c = ipv6("IPv6 UDP", 17, 8 + 16);
        Bytes& b = c.bytes;
        b[40] = 0x13, b[41] = 0x88, b[42] = 0, b[43] = 53, b[44] = 0, b[45] = 24;
        c.secret.push_back({46, 64});
        cases.push_back(std::move(c));
    }
    {
        Case c = ipv6("IPv6 TCP behind hop-by-hop options", 0, 8 + 20);
        Bytes& b = c.bytes;
        b[40] = 6, b[41] = 0; // hop-by-hop: next TCP, 8 bytes
        c.secret.push_back({42, 48});
        b[48] = 0x01, b[49] = 0xbb, b[50] = 0xd4, b[51] = 0x31;
        b[60] = 0x50, b[61] = 0x10;
        c.secret.push_back({52, 60});
        c.secret.push_back({62, 68});
        cases.push_back(std::move(c));
    }
    {
        Case c = ipv6("IPv6 later fragment", 44, 8 + 16);
        Bytes& b = c.bytes;
        b[40] = 17, b[41] = 0, b[42] = 0x05, b[43] = 0x01; // offset 160, more fragments
        c.secret.push_back({44, 64});
        cases.push_back(std::move(c));
    }
    // Any protocol's first 4 bytes are what the IPv6 match reads as ports; the rest is zeroed.
    const auto ipv6FirstWord = [&ipv6](const char* name, std::uint8_t next,
                                       std::array<std::uint8_t, 4> word) {
        Case c = ipv6(name, next, 24);
        std::copy(word.begin(), word.end(), c.bytes.begin() + 40);
        c.secret.push_back({44, 64});
        return c;
    };
    cases.push_back(ipv6FirstWord("IPv6 ICMPv6 echo", 58, {128, 0, 0x12, 0x34}));
    cases.push_back(ipv6FirstWord("IPv6 protocol 253", 253, {0xde, 0xad, 0xbe, 0xef}));
    {
        Case c = ipv6("IPv6 ESP", 50, 16);
        c.secret.push_back({40, 56});
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(HeaderCut, ZeroesEverySecretByteAndKeepsTheRest) {
    for (const Case& c : Cases()) {
        Bytes cut = c.bytes;
        HeaderCut::Apply(cut);
        const auto secret = [&](std::size_t at) {
            return std::any_of(c.secret.begin(), c.secret.end(),
                               [&](const auto& r) { return at >= r.first && at < r.second; });
        };
        for (std::size_t i = 0; i < cut.size(); ++i) {
            if (c.bytes[0] >> 4 == 4 && (i == 32 || i == 33) && c.bytes[32] == kSecret) {
                // Secret bytes where the layout test looks: only its answer on 0xa5 0xa5
                // (reserved bits set) crosses.
                EXPECT_LE(cut[i], 1) << c.name << ": byte " << i << " crosses";
                EXPECT_NE(TcpHeader::ReservedBits(cut[32], cut[33]), 0) << c.name;
            } else if (secret(i)) {
                EXPECT_EQ(cut[i], 0) << c.name << ": byte " << i << " crosses";
            } else if (c.bytes[0] >> 4 == 6 && i == 1) {
                EXPECT_EQ(cut[1], c.bytes[1] & 0xf0) << c.name << ": traffic class";
            } else {
                EXPECT_EQ(cut[i], c.bytes[i]) << c.name << ": byte " << i << " changed";
            }
        }
    }
}

// Random headers of every shape the capture sees (and many it never does): whatever the
// windows' process decodes from the cut bytes is what it decodes from the whole ones. Fixed
// seed, so every run checks the same 20,000 headers.
TEST(HeaderCut, DecodersReadTheSameFromCutBytes) {
    std::mt19937 random(20261216);
    const auto pick = [&](std::uint32_t below) {
        return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
    };
    const std::uint8_t ipv4Protocols[] = {6, 17, 1, 50, 47, 136, 4, 255};
    const std::uint8_t ipv6Next[] = {0, 43, 44, 60, 51, 135, 139, 140, 50, 59, 6, 17, 58, 253};
    const std::uint8_t gsoTypes[] = {0,
                                     0,
                                     WireSegments::kGsoTcpV4,
                                     WireSegments::kGsoUdp,
                                     WireSegments::kGsoTcpV6,
                                     WireSegments::kGsoUdpL4};
    for (int round = 0; round < 20000; ++round) {
        Bytes whole(20 + pick(141));
        for (std::uint8_t& byte : whole) {
            byte = static_cast<std::uint8_t>(pick(256));
        }
        const bool v6 = pick(2) == 0 && whole.size() >= 40;
        if (v6) {
            whole[0] = static_cast<std::uint8_t>(0x60 | (whole[0] & 0x0f));
            // A chain of known headers with small lengths, so that walks go deep.
            whole[6] = ipv6Next[pick(sizeof ipv6Next)];
            for (std::size_t at = 40; at + 2 <= whole.size(); at += 8) {
                whole[at] = ipv6Next[pick(sizeof ipv6Next)];
                whole[at + 1] = static_cast<std::uint8_t>(pick(3));
                if (at + 4 <= whole.size() && pick(2) == 0) {
                    whole[at + 2] = whole[at + 3] = 0; // a first fragment's offset
                }
            }
        } else {
            whole[0] = static_cast<std::uint8_t>(0x40 | (pick(4) == 0 ? pick(16) : 5));
            whole[9] = ipv4Protocols[pick(sizeof ipv4Protocols)];
            if (pick(3) != 0) {
                whole[6] &= 0xe0; // offset 0
                whole[7] = 0;
            }
            if (pick(2) == 0 && whole.size() > 33) {
                whole[32] &= 0xf0; // reserved bits clear
                whole[33] &= 0x3f;
            }
        }
        Bytes cut = whole;
        HeaderCut::Apply(cut);
        const std::string where = "round " + std::to_string(round);
        ASSERT_EQ(cut.size(), whole.size());
        if (whole[0] == 0x45 && (whole[6] & 0x1fu) == 0 && whole[7] == 0 && whole.size() >= 34) {
            // What the capture program compares records by without cutting.
            const std::array<std::uint8_t, 2> test = HeaderCut::Ipv4TestBytes(whole);
            ASSERT_EQ(test[0], cut[32]) << where;
            ASSERT_EQ(test[1], cut[33]) << where;
        }

        const std::uint32_t frameLength = static_cast<std::uint32_t>(whole.size()) + pick(70000);
        // Super-packets as the kernel makes them: a segmentation type of the datagram's own
        // transport protocol (WireSegments trusts the type to say where the lengths are).
        std::uint8_t gsoType = gsoTypes[pick(sizeof gsoTypes)];
        // (An IPv4 fragment is never one: its transport header is in the first fragment alone.)
        const bool laterIpv4 = !v6 && (((whole[6] & 0x1fu) << 8) | whole[7]) != 0;
        std::uint8_t transport = laterIpv4 ? 0 : whole[9];
        if (v6) {
            Ipv6Header header;
            header.Decode(whole);
            transport = header.hasTransport ? header.protocol : 0;
        }
        const bool tcpType =
            gsoType == WireSegments::kGsoTcpV4 || gsoType == WireSegments::kGsoTcpV6;
        const bool udpType = gsoType == WireSegments::kGsoUdp || gsoType == WireSegments::kGsoUdpL4;
        if ((tcpType && transport != 6) || (udpType && transport != 17)) {
            gsoType = WireSegments::kGsoNone;
        }
        const auto gsoSize = static_cast<std::uint16_t>(pick(3) == 0 ? 0 : 1 + pick(9000));
        const WireSegments a(whole, frameLength, gsoType, gsoSize);
        const WireSegments b(cut, frameLength, gsoType, gsoSize);
        ASSERT_EQ(a.Count(), b.Count()) << where;
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(a.Count(), 3); ++i) {
            ASSERT_EQ(a.Length(i), b.Length(i)) << where;
            std::uint8_t sa[160] = {};
            std::uint8_t sb[160] = {};
            const std::size_t na = a.Write(i, sa);
            const std::size_t nb = b.Write(i, sb);
            ASSERT_EQ(na, nb) << where;
            const std::span<const std::uint8_t> da(sa, na);
            const std::span<const std::uint8_t> db(sb, nb);
            if (v6) {
                Ipv6Header ha;
                Ipv6Header hb;
                ASSERT_EQ(ha.Decode(da), hb.Decode(db)) << where;
                ASSERT_EQ(ha.protocol, hb.protocol) << where;
                ASSERT_EQ(ha.transportOffset, hb.transportOffset) << where;
                ASSERT_EQ(ha.hasTransport, hb.hasTransport) << where;
                if (ha.source != nullptr) {
                    ASSERT_TRUE(std::equal(sa + 4, sa + 40, sb + 4)) << where;
                }
                if (ha.hasTransport && ha.transportOffset + 4 <= na) {
                    ASSERT_TRUE(std::equal(sa + ha.transportOffset, sa + ha.transportOffset + 4,
                                           sb + ha.transportOffset))
                        << where << ": ports";
                }
            } else {
                ASSERT_EQ(TcpHeader::HasTcpHeader(da), TcpHeader::HasTcpHeader(db)) << where;
                const auto same = [&](std::size_t from, std::size_t to) {
                    return std::equal(sa + std::min(from, na), sa + std::min(to, na),
                                      sb + std::min(from, na));
                };
                ASSERT_TRUE(same(0, 4) && same(6, 10) && same(12, 20)) << where;
                const bool later = (((whole[6] & 0x1fu) << 8) | whole[7]) != 0;
                if (!later) {
                    ASSERT_TRUE(same(20, 24)) << where << ": ports";
                }
            }
        }
    }
}

} // namespace
