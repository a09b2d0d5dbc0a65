#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The UDP header of one captured packet, always read from bytes 20..27 of the packet whatever
// the IPv4 header length or protocol says. Its ports sit where the TCP layout has them, so
// either layout gives the same ports. Fields are in host order.
struct UdpHeader final {
    static constexpr std::size_t kOffset = 20; // from the start of the IPv4 header
    static constexpr std::size_t kSize = 8;

    std::int32_t sourcePort = 0;      // 0..65535
    std::int32_t destinationPort = 0; // 0..65535
    std::int32_t length = 0;          // bytes, as the header states it
    std::int32_t checksum = 0;

    // Fills the record from bytes 20..27 of `packet` (which starts at the IPv4 header). When
    // the buffer is shorter than 28 bytes nothing is read, the record is left all zero and the
    // result is false.
    bool Decode(std::span<const std::uint8_t> packet);
};
