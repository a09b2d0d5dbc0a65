#pragma once

// Captured heads and frame records that the tests of the record format and of the capture
// program's gathering both build.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "packets/CaptureRecord.h"

namespace record_heads {

using Bytes = std::vector<std::uint8_t>;

// A captured IPv4 head: 20-byte header (identifier `id`) from 10.0.0.1 to 10.0.0.2, then UDP or
// TCP (ACK, sequence `sequence`) from port `port` to 80.
inline Bytes Head4(bool tcp, std::uint16_t port, std::uint16_t id = 1, std::uint32_t sequence = 7) {
    Bytes bytes(tcp ? 40 : 28, 0);
    bytes[0] = 0x45;
    bytes[4] = static_cast<std::uint8_t>(id >> 8);
    bytes[5] = static_cast<std::uint8_t>(id);
    bytes[9] = tcp ? 6 : 17;
    bytes[10] = static_cast<std::uint8_t>(id * 7); // a checksum that changes with the id
    const std::array<std::uint8_t, 8> addresses{10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(addresses.begin(), addresses.end(), bytes.begin() + 12);
    bytes[20] = static_cast<std::uint8_t>(port >> 8);
    bytes[21] = static_cast<std::uint8_t>(port);
    bytes[23] = 80;
    if (tcp) {
        bytes[27] = static_cast<std::uint8_t>(sequence);
        bytes[32] = 0x50;
        bytes[33] = 0x10;
    } else {
        bytes[26] = static_cast<std::uint8_t>(id); // UDP checksum
    }
    return bytes;
}

// A captured IPv6 head: fixed header from fd00::1 to fd00::2, then UDP from `port` to 80 with
// checksum `checksum`.
inline Bytes Head6(std::uint16_t port, std::uint8_t checksum = 0) {
    Bytes bytes(48, 0);
    bytes[0] = 0x60;
    bytes[5] = 8;
    bytes[6] = 17;
    bytes[7] = 64;
    bytes[8] = 0xfd;
    bytes[23] = 1;
    bytes[24] = 0xfd;
    bytes[39] = 2;
    bytes[40] = static_cast<std::uint8_t>(port >> 8);
    bytes[41] = static_cast<std::uint8_t>(port);
    bytes[43] = 80;
    bytes[47] = checksum;
    return bytes;
}

inline CaptureRecord Frame(const Bytes& bytes, std::uint32_t length = 60) {
    CaptureRecord record;
    record.family = (bytes[0] >> 4) == 6 ? CaptureRecord::kFamilyIpv6 : CaptureRecord::kFamilyIpv4;
    record.ifindex = 3;
    record.length = length;
    record.bytes = bytes;
    return record;
}

} // namespace record_heads
