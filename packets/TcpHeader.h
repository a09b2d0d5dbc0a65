#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The TCP header layout the match and the overhead test read, always from bytes 20..39 of an
// IPv4 datagram whatever its header length or protocol says: whether the datagram really
// carries TCP is taken from the reserved bits alone (they must be 0), so ICMP and other
// datagrams are read through this layout too.
struct TcpHeader final {
    static constexpr std::size_t kOffset = 20; // from the start of the IPv4 header
    static constexpr std::size_t kSize = 20;

    // The TCP header test: true exactly when `packet` (from the IPv4 header on) holds the 40
    // bytes of the layout and the reserved bits are 0.
    static bool HasTcpHeader(std::span<const std::uint8_t> packet);
    // The 6 bits after the data offset, from TCP bytes 12 and 13: the low nibble of byte 12,
    // then the top 2 bits of byte 13 (where ECN-capable stacks put CWR and ECE). 0..63.
    static constexpr std::int32_t ReservedBits(std::uint8_t offsetByte, std::uint8_t flags) {
        return ((offsetByte & 0x0F) << 2) | (flags >> 6);
    }
};
