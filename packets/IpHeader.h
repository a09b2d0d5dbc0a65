#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The IPv4 header of one captured packet, decoded from its first 20 bytes. The header is
// always taken to be 20 bytes: `headerLength` is decoded for completeness but never used to
// find the transport header, and `protocol` is never consulted. Multi-byte fields are in host
// order. A plain value made per packet; it owns nothing and allocates nothing.
struct IpHeader final {
    static constexpr std::size_t kSize = 20;
    // "255.255.255.255" plus its NUL fits with room to spare.
    static constexpr std::size_t kAddressCapacity = 24;
    using AddressText = std::array<char, kAddressCapacity>;

    std::int32_t version = 0;
    std::int32_t headerLength = 0; // in 32-bit words
    std::int32_t precedence = 0;
    bool delay = false;
    bool throughput = false;
    bool reliability = false;
    std::int32_t totalLength = 0;
    std::int32_t identification = 0;
    bool reservedFlag = false;
    bool dontFragment = false;
    bool moreFragments = false;
    std::int32_t fragmentOffset = 0; // in 8-byte units
    std::int32_t timeToLive = 0;
    std::int32_t protocol = 0;
    std::int32_t headerChecksum = 0;
    // Dotted-quad texts, NUL-terminated, at most 15 characters; empty when not decoded.
    AddressText sourceAddress{};
    AddressText destinationAddress{};

    // Fills the record from bytes 0..19 of `packet` (which starts at the IPv4 header). When the
    // buffer is shorter than 20 bytes nothing is read, the record is left all zero and empty,
    // and the result is false. Safe to call from several threads at once.
    bool Decode(std::span<const std::uint8_t> packet);

    std::string_view SourceAddress() const { return sourceAddress.data(); }
    std::string_view DestinationAddress() const { return destinationAddress.data(); }

    // Writes the four bytes, as they stand in network order, as dotted decimal without leading
    // zeros ("10.0.0.1"). No shared buffer, unlike inet_ntoa.
    static void FormatAddress(const std::uint8_t (&address)[4], AddressText& text);

    // The exact inverse of FormatAddress: true, with the four bytes as one big-endian number
    // (first octet in the top byte), exactly when FormatAddress would write `text` for some
    // address, i.e. four decimal numbers 0..255 without leading zeros or signs, separated by
    // single dots, nothing else. So `text == formatted address` holds exactly when this
    // succeeds and gives that address. Allocates nothing.
    static bool ParseAddress(std::string_view text, std::uint32_t& address);
};
