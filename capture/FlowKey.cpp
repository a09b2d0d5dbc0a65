/*
 * Builds the key of a flow from the headers of an IPv4 or IPv6 datagram, and hashes and compares
 * such keys for table lookups. The builders sort source and destination into local and remote by
 * direction, so both directions of a connection give one key. Hash and the comparison work on the
 * raw 40 bytes of the object, which holds only while every byte belongs to a field and unused ones
 * stay zero.
 */
#include "capture/FlowKey.h"

#include <algorithm>
#include <cstring>

#include "packets/ByteReader.h"
#include "packets/Ipv6Header.h"

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint64_t Mix(std::uint64_t value) {
    // The finaliser of splitmix64: every input bit reaches every output bit.
    value ^= value >> 30;
    // A product carries bits upwards only; the shifts between the products bring the high bits
    // back down.
    value *= 0xBF58476D1CE4E5B9ULL;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

} // namespace

std::uint64_t FlowKey::Hash() const {
    // Five words: two for each address, and one for ports, protocol, family, hasPorts and padding.
    // memcpy reads them without breaking the aliasing rules.
    std::array<std::uint64_t, sizeof(FlowKey) / 8> words{};
    std::memcpy(words.data(), this, sizeof(FlowKey));
    // Independent products (they run in parallel), then one full mix that brings every bit of
    // their sum down to the low bits a table indexes by.
    constexpr std::array<std::uint64_t, 5> kOdd{0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL,
                                                0x165667B19E3779F9ULL, 0xD6E8FEB86659FD93ULL,
                                                0xFF51AFD7ED558CCDULL};
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Each word has its own odd multiplier, so the same words in another order, as in a
        // reversed key, generally give another sum. An odd factor loses no bits modulo 2^64.
        sum += (words[i] ^ (words[i] >> 29)) * kOdd[i];
    }
    return Mix(sum);
}

bool FlowKey::operator==(const FlowKey& other) const {
    std::array<std::uint64_t, sizeof(FlowKey) / 8> mine{};
    std::array<std::uint64_t, sizeof(FlowKey) / 8> theirs{};
    std::memcpy(mine.data(), this, sizeof(FlowKey));
    std::memcpy(theirs.data(), &other, sizeof(FlowKey));
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        // Differences are gathered without an early exit, so the loop has no branch that depends
        // on the data.
        differ |= mine[i] ^ theirs[i];
    }
    return differ == 0;
}

FlowKey FlowKey::FromIpv4(std::span<const std::uint8_t> head, bool isDown) {
    FlowKey key;
    const ByteReader reader(head);
    // Asks for both addresses, bytes 12 to 19, which puts the protocol at 9 and the fragment field
    // at 6 in range too.
    if (!reader.Has(12, 8)) {
        return key;
    }
    key.protocol = reader.U8(9);
    // The source address is at byte 12, the destination at 16; a download's local end is its
    // destination.
    const std::ptrdiff_t local = isDown ? 16 : 12;
    const std::ptrdiff_t remote = isDown ? 12 : 16;
    std::copy_n(head.begin() + local, 4, key.localAddress.begin());
    std::copy_n(head.begin() + remote, 4, key.remoteAddress.begin());
    // Ports only in the first fragment (offset zero) of a TCP or UDP datagram.
    const std::size_t headerLength = std::size_t{reader.U8(0) & 0x0Fu} * 4;
    // The mask drops the three flag bits: 0x4000 (don't fragment) gives offset 0 and has ports,
    // while 0x2001 is a later fragment whose payload holds none.
    const bool firstFragment = (reader.Be16(6) & 0x1FFFu) == 0;
    if ((key.protocol == kTcp || key.protocol == kUdp) && firstFragment && headerLength >= 20 &&
        reader.Has(headerLength, 4)) {
        const std::uint16_t sourcePort = reader.Be16(headerLength);
        const std::uint16_t destinationPort = reader.Be16(headerLength + 2);
        // A download from port 443 to port 50000 gives local 50000 and remote 443, the same as the
        // upload from 50000 to 443.
        key.localPort = isDown ? destinationPort : sourcePort;
        key.remotePort = isDown ? sourcePort : destinationPort;
        key.hasPorts = true;
    }
    return key;
}

FlowKey FlowKey::FromIpv6(std::span<const std::uint8_t> head, const Ipv6Header& header,
                          bool isDown) {
    FlowKey key;
    key.family = Family::Ipv6;
    // Without addresses the key keeps only its family, so it still differs from an empty IPv4 key.
    if (header.source == nullptr || header.destination == nullptr) {
        return key;
    }
    const std::uint8_t* local = isDown ? header.destination : header.source;
    const std::uint8_t* remote = isDown ? header.source : header.destination;
    std::copy_n(local, Ipv6Header::kAddressSize, key.localAddress.begin());
    std::copy_n(remote, Ipv6Header::kAddressSize, key.remoteAddress.begin());
    key.protocol = header.protocol;
    const ByteReader reader(head);
    // The transport header may lie behind extension headers, so its offset comes from the decoded
    // header.
    if (header.hasTransport && (header.protocol == kTcp || header.protocol == kUdp) &&
        reader.Has(header.transportOffset, 4)) {
        const std::uint16_t sourcePort = reader.Be16(header.transportOffset);
        const std::uint16_t destinationPort = reader.Be16(header.transportOffset + 2);
        key.localPort = isDown ? destinationPort : sourcePort;
        key.remotePort = isDown ? sourcePort : destinationPort;
        key.hasPorts = true;
    }
    return key;
}

FlowKey FlowKey::Reversed() const {
    // Protocol, family and hasPorts hold for both ends and stay; reversing twice gives the first
    // key again.
    FlowKey key = *this;
    std::swap(key.localAddress, key.remoteAddress);
    std::swap(key.localPort, key.remotePort);
    return key;
}
