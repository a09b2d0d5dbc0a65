#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

// Writes big-endian fields into a packet under construction; bytes past its end are dropped,
// so a builder can write every field whatever length the packet was given.
struct PacketWriter final {
    std::vector<std::uint8_t>& out;

    void Put(std::size_t at, std::uint8_t value) const {
        if (at < out.size()) {
            out[at] = value;
        }
    }
    void Put16(std::size_t at, std::uint16_t value) const {
        Put(at, static_cast<std::uint8_t>(value >> 8));
        Put(at + 1, static_cast<std::uint8_t>(value));
    }
    // An address in text form (IPv4 or IPv6, as inet_pton reads it for `family`).
    void PutAddress(std::size_t at, int family, const std::string& text) const {
        std::uint8_t bytes[16] = {};
        inet_pton(family, text.c_str(), bytes);
        for (std::size_t i = 0; i < (family == AF_INET6 ? 16u : 4u); ++i) {
            Put(at + i, bytes[i]);
        }
    }
};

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
        const PacketWriter writer{out};

        writer.Put(0, 0x45);
        writer.Put16(2, static_cast<std::uint16_t>(length > 0xFFFF ? 0 : length));
        writer.Put16(4, 0x1234);
        writer.Put(6, 0x40); // don't fragment
        writer.Put(8, 64);
        writer.Put(9, protocol);
        writer.PutAddress(12, AF_INET, source);
        writer.PutAddress(16, AF_INET, destination);
        if (out.size() >= 20) {
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < 20; i += 2) {
                sum += static_cast<std::uint32_t>(out[i] << 8 | out[i + 1]);
            }
            while (sum > 0xFFFF) {
                sum = (sum & 0xFFFF) + (sum >> 16);
            }
            writer.Put16(10, static_cast<std::uint16_t>(~sum));
        }

        writer.Put16(20, sourcePort);
        writer.Put16(22, destinationPort);
        if (protocol == 17) {
            writer.Put16(24, static_cast<std::uint16_t>(length - 20));
        } else {
            writer.Put16(24, 0x0102); // sequence number
            writer.Put16(26, 0x0304);
            writer.Put(32, tcpOffsetByte);
            writer.Put(33, tcpFlagsByte);
            writer.Put16(34, 0xFAF0); // window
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
        const PacketWriter writer{out};
        writer.Put(0, 0x60);
        writer.Put16(4, static_cast<std::uint16_t>(length > 40 ? length - 40 : 0));
        writer.Put(6, nextHeader);
        writer.Put(7, 64);
        writer.PutAddress(8, AF_INET6, source);
        writer.PutAddress(24, AF_INET6, destination);
        for (std::size_t i = 0; i < extensions.size(); ++i) {
            writer.Put(40 + i, extensions[i]);
        }
        const std::size_t transport = 40 + extensions.size();
        writer.Put16(transport, sourcePort);
        writer.Put16(transport + 2, destinationPort);
        return out;
    }
};

// Whether captured bytes (from the network header on) are an IPv4 datagram from or to
// `address` (network order), as a capture reader of the tests picks the traffic it counts.
inline bool IsIpv4DatagramOf(std::span<const std::uint8_t> head, std::uint32_t address) {
    if (head.size() < 20 || (head[0] >> 4) != 4) {
        return false;
    }
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::memcpy(&source, head.data() + 12, 4);
    std::memcpy(&destination, head.data() + 16, 4);
    return source == address || destination == address;
}
