#include "capturer/HeaderCut.h"

#include <algorithm>
#include <cstddef>

#include <netinet/in.h>

#include "packets/Ipv6Header.h"
#include "packets/TcpHeader.h"

namespace {

// Zeroes bytes [from, to) of `bytes`, as far as they exist.
void Zero(std::span<std::uint8_t> bytes, std::size_t from, std::size_t to) {
    to = std::min(to, bytes.size());
    if (from < to) {
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  bytes.begin() + static_cast<std::ptrdiff_t>(to), std::uint8_t{0});
    }
}

// Zeroes the transport header at `at` and all after it, but what the match, the overhead
// test and the splitting of super-packets read of it. `otherKept` is how many leading bytes of
// a header of any other protocol a port filter reads: 4 where the match reads them as ports,
// 0 where it reads its "ports" elsewhere (IPv4 options).
void CutTransport(std::span<std::uint8_t> bytes, std::size_t at, std::uint8_t protocol,
                  std::size_t otherKept) {
    switch (protocol) {
    case IPPROTO_TCP:
        Zero(bytes, at + 4, at + 12);
        Zero(bytes, at + 14, bytes.size());
        break;
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
        Zero(bytes, at + 6, bytes.size());
        break;
    default:
        Zero(bytes, at + otherKept, bytes.size());
        break;
    }
}

} // namespace

void HeaderCut::Apply(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    if ((bytes[0] >> 4) == 6) {
        ApplyIpv6(bytes);
    } else {
        ApplyIpv4(bytes);
    }
}

void HeaderCut::ApplyIpv4(std::span<std::uint8_t> bytes) {
    if (bytes.size() < 20) {
        // Too short for anything to read past the fixed header; nothing of it is an identifier
        // the decoders would miss.
        Zero(bytes, 4, 6);
        Zero(bytes, 10, 12);
        return;
    }
    // The overhead test reads the whole 20 bytes from byte 20 (TcpHeader::HasTcpHeader); its
    // answer on the whole bytes is kept below where its bytes are zeroed. Only bytes 32..33
    // decide it, so they are all that is kept aside.
    const bool layoutTest = bytes.size() >= TcpHeader::kOffset + TcpHeader::kSize;
    const std::uint8_t offsetByte = layoutTest ? bytes[32] : 0;
    const std::uint8_t flags = layoutTest ? bytes[33] : 0;

    const std::size_t ihl = std::max<std::size_t>((bytes[0] & 0x0fu) * 4u, 20);
    const bool laterFragment = (((bytes[6] & 0x1fu) << 8) | bytes[7]) != 0;
    Zero(bytes, 4, 6);
    Zero(bytes, 10, 12);
    if (laterFragment) {
        Zero(bytes, 20, bytes.size());
    } else {
        Zero(bytes, 24, ihl);
        // The match reads bytes 20..23 as ports whatever the protocol: past options, the first
        // bytes of an ICMP or raw-IP header are read by nothing.
        CutTransport(bytes, ihl, bytes[9], ihl == 20 ? 4 : 0);
    }

    if (layoutTest && bytes[32] == 0 && bytes[33] == 0 &&
        TcpHeader::ReservedBits(offsetByte, flags) != 0) {
        bytes[32] = 0x01;
    }
}

std::array<std::uint8_t, 2> HeaderCut::Ipv4TestBytes(std::span<const std::uint8_t> bytes) {
    // TCP behind 20 bytes keeps its data offset and flags there; any other protocol's bytes
    // there are zeroed, and marked when the layout test would have failed on them.
    if (bytes[9] == IPPROTO_TCP) {
        return {bytes[32], bytes[33]};
    }
    const bool layoutTest = bytes.size() >= TcpHeader::kOffset + TcpHeader::kSize;
    const bool marked = layoutTest && TcpHeader::ReservedBits(bytes[32], bytes[33]) != 0;
    return {static_cast<std::uint8_t>(marked ? 0x01 : 0x00), 0x00};
}

void HeaderCut::ApplyIpv6(std::span<std::uint8_t> bytes) {
    if (bytes.size() < Ipv6Header::kSize) {
        Zero(bytes, 1, 4);
        return;
    }
    // The flow label: the low 4 bits of byte 1 and bytes 2..3; the traffic class stays.
    bytes[1] &= 0xf0;
    Zero(bytes, 2, 4);

    // The walk of Ipv6Header::Decode, cutting each header as it passes; the bytes it reads
    // (next header, length, a fragment's offset) stay, so its result is unchanged.
    std::uint8_t protocol = bytes[6];
    std::size_t at = Ipv6Header::kSize;
    for (int headers = 0; headers <= Ipv6Header::kMaxExtensionHeaders; ++headers) {
        // Read as Decode reads it: 0 when it was not captured.
        const std::size_t declared = at + 1 < bytes.size() ? bytes[at + 1] : 0;
        std::size_t length = 0;
        switch (protocol) {
        case Ipv6Header::kHopByHop:
        case Ipv6Header::kRouting:
        case Ipv6Header::kDestinationOptions:
        case Ipv6Header::kMobility:
        case Ipv6Header::kHostIdentity:
        case Ipv6Header::kShim6:
            length = (declared + 1) * 8;
            Zero(bytes, at + 2, at + length);
            break;
        case Ipv6Header::kAuthentication:
            length = (declared + 2) * 4;
            Zero(bytes, at + 2, at + length);
            break;
        case Ipv6Header::kFragment:
            Zero(bytes, at + 4, at + 8);
            if (at + 4 <= bytes.size() &&
                ((std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3]) >> 3) != 0) {
                // A later fragment: what follows its header is payload.
                Zero(bytes, at + 8, bytes.size());
                return;
            }
            length = 8;
            break;
        case Ipv6Header::kEsp:
        case Ipv6Header::kNoNextHeader:
            Zero(bytes, at, bytes.size());
            return;
        default:
            // Ipv6Header gives any protocol here a transport header, whose first 4 bytes the
            // match reads as ports.
            CutTransport(bytes, at, protocol, 4);
            return;
        }
        if (at + 8 > bytes.size()) {
            // The capture ends inside this header, and so does Decode's walk.
            return;
        }
        protocol = bytes[at];
        at += length;
    }
    // A chain longer than the walk follows: what lies past it is never read.
    Zero(bytes, at, bytes.size());
}
