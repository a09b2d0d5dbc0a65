#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct Ipv6Header;

// One flow as seen from this host: its protocol, the local end (address and port) and the far
// end. Addresses in network byte order (IPv4 in the first four bytes, the rest zero), ports in
// host byte order. A plain value read from a datagram's headers; allocates nothing.
struct FlowKey final {
    enum class Family : std::uint8_t { Ipv4 = 4, Ipv6 = 6 };

    std::array<std::uint8_t, 16> localAddress{};
    std::array<std::uint8_t, 16> remoteAddress{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint8_t protocol = 0; // IP protocol number: 6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6, ...
    Family family = Family::Ipv4;
    // False when the ports could not be read (a later fragment, ESP, headers past the bytes
    // read): such a flow has no socket to ask about.
    bool hasPorts = false;
    std::uint8_t padding = 0; // kept zero, so that equal keys are equal bytes

    // Word by word: the per-packet path compares keys on every datagram.
    bool operator==(const FlowKey& other) const;

    // Whether the socket diagnostics can name this flow's socket: TCP or UDP with its ports.
    bool CanLookUp() const { return hasPorts && (protocol == 6 || protocol == 17); }

    // A well-mixed 64-bit hash of every field.
    std::uint64_t Hash() const;

    // The flow of an IPv4 datagram from its first bytes (the header from its start; at most the
    // first 40 are needed); `isDown`: the destination is the local end. A datagram too short to
    // hold its addresses gives a zero key without ports.
    static FlowKey FromIpv4(std::span<const std::uint8_t> head, bool isDown);
    // The same for an IPv6 datagram decoded into `header`, whose bytes start at `head`.
    static FlowKey FromIpv6(std::span<const std::uint8_t> head, const Ipv6Header& header,
                            bool isDown);
    // The same key with its two ends swapped, as the other end's host sees it.
    FlowKey Reversed() const;
};
static_assert(sizeof(FlowKey) == 40, "no padding bytes outside the named fields");
