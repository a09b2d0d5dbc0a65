#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// What counting needs of one captured IPv6 datagram: its two addresses and, past the chain of
// extension headers, where its transport header starts and which protocol it is. Decoded from
// the captured bytes only (never past them); a plain value made per datagram that points into
// the caller's buffer, owns nothing and allocates nothing.
struct Ipv6Header final {
    static constexpr std::size_t kSize = 40;
    static constexpr std::size_t kAddressSize = 16;

    // Next Header values that the walk knows.
    static constexpr std::uint8_t kHopByHop = 0;
    static constexpr std::uint8_t kTcp = 6;
    static constexpr std::uint8_t kUdp = 17;
    static constexpr std::uint8_t kRouting = 43;
    static constexpr std::uint8_t kFragment = 44;
    static constexpr std::uint8_t kEsp = 50;
    static constexpr std::uint8_t kAuthentication = 51;
    static constexpr std::uint8_t kIcmpv6 = 58;
    static constexpr std::uint8_t kNoNextHeader = 59;
    static constexpr std::uint8_t kDestinationOptions = 60;
    static constexpr std::uint8_t kMobility = 135;
    static constexpr std::uint8_t kHostIdentity = 139;
    static constexpr std::uint8_t kShim6 = 140;

    // More extension headers than any real datagram carries; the walk gives up after these.
    static constexpr int kMaxExtensionHeaders = 16;

    // Network order, 16 bytes each, inside the decoded buffer; null before a successful Decode.
    const std::uint8_t* source = nullptr;
    const std::uint8_t* destination = nullptr;
    // The protocol after the extension headers (6 TCP, 17 UDP, 58 ICMPv6, ...), and the offset
    // of its header from the start of the IPv6 header. `hasTransport` is false when that header
    // cannot be reached: a fragment other than the first, ESP, "no next header", or a chain that
    // runs past the captured bytes or is longer than kMaxExtensionHeaders.
    std::uint8_t protocol = kNoNextHeader;
    std::size_t transportOffset = 0;
    bool hasTransport = false;

    // Decodes `packet`, which starts at the IPv6 header and holds the captured bytes. False, and
    // the record left as made, when the fixed 40-byte header is not all there or its version is
    // not 6.
    bool Decode(std::span<const std::uint8_t> packet);

    bool IsTcp() const { return hasTransport && protocol == kTcp; }
};
