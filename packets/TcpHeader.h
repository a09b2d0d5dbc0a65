#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The TCP header of one captured packet, always read from bytes 20..39 of the packet whatever
// the IPv4 header length or protocol says. Whether the packet really carries TCP is decided by
// the callers with IsTcpHeader (the reserved bits must be 0), so ICMP and other packets are
// read through this layout too. Ports and other multi-byte fields are in host order.
struct TcpHeader final {
    static constexpr std::size_t kOffset = 20; // from the start of the IPv4 header
    static constexpr std::size_t kSize = 20;

    std::int32_t sourcePort = 0;      // 0..65535
    std::int32_t destinationPort = 0; // 0..65535
    std::uint32_t sequenceNumber = 0;
    std::uint32_t acknowledgementNumber = 0;
    std::int32_t dataOffset = 0; // in 32-bit words
    // The 6 bits after the data offset: low nibble of byte 12, then the top 2 bits of byte 13
    // (where ECN-capable stacks put CWR and ECE). 0..63.
    std::int32_t reserved = 0;
    bool urg = false;
    bool ack = false;
    bool psh = false;
    bool rst = false;
    bool syn = false;
    bool fin = false;
    std::int32_t window = 0;
    std::int32_t checksum = 0;
    std::int32_t urgentPointer = 0;

    // Fills the record from bytes 20..39 of `packet` (which starts at the IPv4 header). When
    // the buffer is shorter than 40 bytes nothing is read, the record is left all zero and the
    // result is false.
    bool Decode(std::span<const std::uint8_t> packet);

    // The TCP header test: the header is taken as TCP exactly when its reserved bits are 0.
    bool IsTcpHeader() const { return reserved == 0; }

    // The TCP header test straight on the bytes, for the per-packet path that needs nothing else of
    // the header: true exactly when Decode would succeed and IsTcpHeader would then hold.
    static bool HasTcpHeader(std::span<const std::uint8_t> packet);
    // The `reserved` field as Decode computes it from TCP bytes 12 and 13.
    static constexpr std::int32_t ReservedBits(std::uint8_t offsetByte, std::uint8_t flags) {
        return ((offsetByte & 0x0F) << 2) | (flags >> 6);
    }
};
