#include "packets/WireSegments.h"

#include <algorithm>
#include <cstring>

#include "packets/Ipv6Header.h"

namespace {

// Bounds-checked big-endian reads and writes on captured bytes; out-of-range reads give 0 and
// out-of-range writes do nothing, so a short capture can never be overrun.
std::uint32_t ReadByte(std::span<const std::uint8_t> bytes, std::size_t at) {
    return at < bytes.size() ? bytes[at] : 0;
}

std::uint32_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return at + 2 <= bytes.size() ? (std::uint32_t{bytes[at]} << 8) | bytes[at + 1] : 0;
}

void WriteU16(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    if (at + 2 <= bytes.size()) {
        bytes[at] = static_cast<std::uint8_t>(value >> 8);
        bytes[at + 1] = static_cast<std::uint8_t>(value);
    }
}

void AddU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t addend) {
    if (at + 4 > bytes.size()) {
        return;
    }
    std::uint32_t value = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                          (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    value += addend;
    bytes[at] = static_cast<std::uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(value);
}

constexpr std::uint32_t kIpv4MinHeader = 20;
constexpr std::uint32_t kTcpMinHeader = 20;
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::uint32_t kIpMoreFragments = 0x2000;

} // namespace

WireSegments::WireSegments(std::span<const std::uint8_t> captured, std::uint32_t frameLength,
                           std::uint8_t gsoType, std::uint16_t gsoSize)
    : head(captured), singleLength(frameLength) {
    const std::uint8_t type = gsoType & static_cast<std::uint8_t>(~kGsoEcnFlag);
    // Where the transport header starts, 0 when the network headers cannot be read.
    std::uint32_t network = 0;
    Ipv6Header v6;
    if ((ReadByte(head, 0) >> 4) == 6) {
        ipv6 = true;
        if (v6.Decode(head) && v6.hasTransport) {
            network = static_cast<std::uint32_t>(v6.transportOffset);
        }
    } else {
        const std::uint32_t ihl = (ReadByte(head, 0) & 0x0f) * 4;
        if (ihl >= kIpv4MinHeader && ihl <= head.size()) {
            network = ihl;
        }
    }

    if (type == kGsoNone || gsoSize == 0 || network == 0) {
        // A plain datagram. On a real Ethernet device a short datagram arrives padded to the
        // 60-byte minimum frame; the padding is not part of the datagram, so a smaller length
        // from the header (never a larger one) is believed here.
        const std::uint32_t total =
            ipv6 ? (head.size() >= Ipv6Header::kSize ? Ipv6Header::kSize + ReadU16(head, 4) : 0)
                 : ReadU16(head, 2);
        const std::uint32_t least = ipv6 ? Ipv6Header::kSize : kIpv4MinHeader;
        // An IPv6 payload length of 0 is a jumbogram's, not an empty datagram's.
        const bool jumbo = ipv6 && total == Ipv6Header::kSize;
        if (type == kGsoNone && !jumbo && total >= least && total < frameLength) {
            singleLength = total;
        }
        return;
    }

    std::uint32_t transport = 0;
    Kind segmented = Kind::Single;
    const std::uint8_t tcpType = ipv6 ? kGsoTcpV6 : kGsoTcpV4;
    if (type == tcpType) {
        if (network + 13 > head.size()) {
            return;
        }
        transport = (ReadByte(head, network + 12) >> 4) * 4;
        if (transport < kTcpMinHeader) {
            return;
        }
        segmented = Kind::Tcp;
    } else if (type == kGsoUdpL4) {
        transport = kUdpHeader;
        segmented = Kind::UdpL4;
    } else if (type == kGsoUdp && !ipv6) {
        // UDP fragmentation offload: the wire datagrams are IPv4 fragments of one UDP datagram,
        // each with the IPv4 header alone in front of its slice.
        segmented = Kind::IpFragments;
    } else {
        return;
    }

    const std::uint32_t headers = network + transport;
    if (frameLength <= headers) {
        return;
    }
    kind = segmented;
    ipHeaderLength = network;
    headerLength = headers;
    payloadLength = frameLength - headers;
    segmentSize = gsoSize;
    // Not rounded up by adding first: a length near 4 GiB would wrap to a count of 0.
    count = (payloadLength - 1) / segmentSize + 1;
}

std::uint32_t WireSegments::Length(std::uint32_t index) const {
    if (kind == Kind::Single) {
        return singleLength;
    }
    const std::uint32_t before = index * segmentSize;
    return headerLength + std::min(segmentSize, payloadLength - before);
}

std::size_t WireSegments::Write(std::uint32_t index, std::span<std::uint8_t> out) const {
    const std::uint32_t length = Length(index);
    // Only the first segment owns the payload bytes that were captured after the headers.
    const std::size_t available = (kind == Kind::Single || index == 0)
                                      ? std::min<std::size_t>(head.size(), length)
                                      : std::min<std::size_t>(head.size(), headerLength);
    const std::size_t copied = std::min(available, out.size());
    if (copied > 0) {
        std::memcpy(out.data(), head.data(), copied);
    }
    if (kind == Kind::Single) {
        return copied;
    }

    const auto written = out.first(copied);
    const bool first = index == 0;
    const bool last = index + 1 == count;
    if (ipv6) {
        WriteU16(written, 4, length - static_cast<std::uint32_t>(Ipv6Header::kSize));
    } else {
        WriteU16(written, 2, std::min<std::uint32_t>(length, 0xffff));
    }
    switch (kind) {
    case Kind::Tcp: {
        AddU32(written, ipHeaderLength + 4, index * segmentSize);
        const std::size_t flagsAt = ipHeaderLength + 13;
        if (flagsAt < written.size()) {
            std::uint8_t flags = written[flagsAt];
            if (!last) {
                flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
            }
            if (!first) {
                flags &= static_cast<std::uint8_t>(~kTcpCwr);
            }
            written[flagsAt] = flags;
        }
        break;
    }
    case Kind::UdpL4:
        WriteU16(written, ipHeaderLength + 4, length - ipHeaderLength);
        break;
    case Kind::IpFragments: {
        const std::uint32_t flagsAndOffset = ReadU16(written, 6);
        const std::uint32_t offset = (flagsAndOffset & 0x1fff) + index * segmentSize / 8;
        std::uint32_t value = (flagsAndOffset & 0xe000) | (offset & 0x1fff);
        if (!last) {
            value |= kIpMoreFragments;
        }
        WriteU16(written, 6, value);
        break;
    }
    case Kind::Single:
        break;
    }
    return copied;
}
