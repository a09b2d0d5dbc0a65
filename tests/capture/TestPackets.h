#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Builds captured IPv4 packets byte by byte, exactly `length` bytes long, so that a decoder
// reading past the end of what it was given shows up under the address sanitizer. The IPv4
// header is a plain 20-byte one with a correct checksum; from byte 20 on come the transport
// fields that fit in `length`.
struct TestPacket final {
    std::string source = "192.0.2.1";
    std::uint16_t sourcePort = 0;
    std::string destination = "192.0.2.2";
    std::uint16_t destinationPort = 0;
    std::uint8_t protocol = 6; // 6 TCP, 17 UDP, 1 ICMP
    std::size_t length = 60;
    // TCP bytes 12 and 13: data offset 5 with ACK; the reserved bits live here too.
    std::uint8_t tcpOffsetByte = 0x50;
    std::uint8_t tcpFlagsByte = 0x10;

    std::vector<std::uint8_t> Bytes() const {
        std::vector<std::uint8_t> out(length, 0);
        const auto put = [&](std::size_t at, std::uint8_t value) {
            if (at < out.size()) {
                out[at] = value;
            }
        };
        const auto put16 = [&](std::size_t at, std::uint16_t value) {
            put(at, static_cast<std::uint8_t>(value >> 8));
            put(at + 1, static_cast<std::uint8_t>(value));
        };
        const auto putAddress = [&](std::size_t at, const std::string& text) {
            in_addr address{};
            inet_pton(AF_INET, text.c_str(), &address);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
            for (std::size_t i = 0; i < 4; ++i) {
                put(at + i, bytes[i]);
            }
        };

        put(0, 0x45);
        put16(2, static_cast<std::uint16_t>(length > 0xFFFF ? 0 : length));
        put16(4, 0x1234);
        put(6, 0x40); // don't fragment
        put(8, 64);
        put(9, protocol);
        putAddress(12, source);
        putAddress(16, destination);
        if (out.size() >= 20) {
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < 20; i += 2) {
                sum += static_cast<std::uint32_t>(out[i] << 8 | out[i + 1]);
            }
            while (sum > 0xFFFF) {
                sum = (sum & 0xFFFF) + (sum >> 16);
            }
            put16(10, static_cast<std::uint16_t>(~sum));
        }

        put16(20, sourcePort);
        put16(22, destinationPort);
        if (protocol == 17) {
            put16(24, static_cast<std::uint16_t>(length - 20));
        } else {
            put16(24, 0x0102); // sequence number
            put16(26, 0x0304);
            put(32, tcpOffsetByte);
            put(33, tcpFlagsByte);
            put16(34, 0xFAF0); // window
        }
        return out;
    }
};

// Builds captured IPv6 datagrams: the fixed 40-byte header, then `extensions` (extension
// headers given as raw bytes, each starting with its own Next Header byte), then the transport
// ports. `nextHeader` is the fixed header's Next Header. Exactly `length` bytes long, or shorter
// when `captured` cuts it (a snap length).
struct TestIpv6Packet final {
    std::string source = "2001:db8::1";
    std::string destination = "2001:db8::2";
    std::uint8_t nextHeader = 17;
    std::vector<std::uint8_t> extensions{};
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::size_t length = 100;

    std::vector<std::uint8_t> Bytes() const {
        std::vector<std::uint8_t> out(length, 0);
        const auto put = [&](std::size_t at, std::uint8_t value) {
            if (at < out.size()) {
                out[at] = value;
            }
        };
        const auto put16 = [&](std::size_t at, std::uint16_t value) {
            put(at, static_cast<std::uint8_t>(value >> 8));
            put(at + 1, static_cast<std::uint8_t>(value));
        };
        const auto putAddress = [&](std::size_t at, const std::string& text) {
            in6_addr address{};
            inet_pton(AF_INET6, text.c_str(), &address);
            for (std::size_t i = 0; i < 16; ++i) {
                put(at + i, address.s6_addr[i]);
            }
        };
        put(0, 0x60);
        put16(4, static_cast<std::uint16_t>(length > 40 ? length - 40 : 0));
        put(6, nextHeader);
        put(7, 64);
        putAddress(8, source);
        putAddress(24, destination);
        for (std::size_t i = 0; i < extensions.size(); ++i) {
            put(40 + i, extensions[i]);
        }
        const std::size_t transport = 40 + extensions.size();
        put16(transport, sourcePort);
        put16(transport + 2, destinationPort);
        return out;
    }
};
