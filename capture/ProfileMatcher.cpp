#include "capture/ProfileMatcher.h"

#include <array>
#include <cstddef>
#include <span>

#include "packets/ByteReader.h"
#include "packets/Ipv6Header.h"
#include "storage/Profile.h"

namespace {

// Packet lengths (bytes, from the IPv4 header on) that the matcher's decisions turn on.
constexpr std::int32_t kIpOnly = 20; // IPv4 header, nothing after it
constexpr std::int32_t kIpUdp = 28;  // IPv4 header + UDP header
constexpr std::int32_t kIpTcp = 40;  // IPv4 header + TCP header without options

// What the decoders may read: the whole datagram, but never past the 40 bytes that the
// headers occupy, so a caller that has kept only the headers of a long datagram is safe.
std::span<const std::uint8_t> HeaderBytes(const std::uint8_t* packet, std::int32_t length) {
    const std::int32_t readable = length < kIpTcp ? length : kIpTcp;
    return {packet, static_cast<std::size_t>(readable)};
}

} // namespace

bool MatchesPacket(const Profile& profile, bool hasAddress, std::uint32_t profileAddress,
                   const std::uint8_t* packet, std::int32_t length, bool& isDown) {
    isDown = false;
    if (length <= kIpOnly || packet == nullptr) {
        return false;
    }
    // Addresses are taken from the header bytes as they stand (bytes 12..15 the source, 16..19
    // the destination): their dotted text would read back to exactly these numbers, and the
    // direction test below is equivalent to comparing that text with `ip`.
    const ByteReader in(HeaderBytes(packet, length));
    isDown = hasAddress && profileAddress == in.Be32(16);

    const std::size_t farAt = isDown ? 12 : 16;
    const std::array<std::int16_t, 4> farOctets{in.U8(farAt), in.U8(farAt + 1), in.U8(farAt + 2),
                                                in.U8(farAt + 3)};
    if (!TestIpFilter(profile, farOctets)) {
        return false;
    }

    // The ports: the TCP layout for a packet longer than 40 bytes whose reserved bits are 0,
    // otherwise the UDP layout for one longer than 28; both keep the source port at bytes
    // 20..21 and the destination port at 22..23, so only the 28-byte floor decides.
    if (length <= kIpUdp) {
        return false;
    }
    const std::uint16_t farPort = in.Be16(isDown ? 20 : 22);
    return TestPortFilter(profile, farPort);
}

bool MatchesPacketAs(const Profile& profile, bool isDown, const std::uint8_t* packet,
                     std::int32_t length) {
    if (length <= kIpOnly || packet == nullptr) {
        return false;
    }
    // The profile seen as bound to the destination for a download, to no address otherwise:
    // the direction, and so the far end, come out as the caller said.
    const std::uint32_t destination = ByteReader(HeaderBytes(packet, length)).Be32(16);
    bool direction = false;
    return MatchesPacket(profile, isDown, destination, packet, length, direction);
}

bool TestIpFilter(const Profile& profile, const std::array<std::int16_t, 4>& octets) {
    // The address as one number for the prefix entries; an octet outside 0..255 (a "*" read
    // from text) lies in no prefix.
    bool whole = true;
    std::uint32_t address = 0;
    for (const std::int16_t octet : octets) {
        whole = whole && octet >= 0 && octet <= 255;
        address = address << 8 | static_cast<std::uint8_t>(octet);
    }
    bool answer = false;
    for (const IpFilter& entry : profile.ipFilters) {
        if (entry.isIpv6) {
            continue;
        }
        if (entry.isIpv4Prefix) {
            // Decides in list order like any pattern that is not "*.*.*.*", "/0" included.
            if (whole && entry.ipv4.Contains(address)) {
                return entry.include;
            }
            continue;
        }
        int wildcards = 0;
        int equal = 0;
        for (std::size_t i = 0; i < octets.size(); ++i) {
            if (entry.octets[i] == -1) {
                ++wildcards;
            } else if (entry.octets[i] == octets[i]) {
                ++equal;
            }
        }
        if (wildcards == 4) {
            // "*.*.*.*" only decides when no more specific entry fits; the last one wins.
            answer = entry.include;
        } else if (wildcards + equal == 4) {
            return entry.include;
        }
    }
    return answer;
}

bool MatchesIpv6Packet(const Profile& profile, std::span<const std::uint8_t> packet,
                       const Ipv6Header& header, std::int32_t length, bool isDown) {
    if (length <= static_cast<std::int32_t>(Ipv6Header::kSize) || header.source == nullptr) {
        return false;
    }
    if (!TestIpv6Filter(profile, isDown ? header.source : header.destination)) {
        return false;
    }
    // Port 0 is what only an "any port" entry decides on.
    const ByteReader in(packet);
    std::uint16_t farPort = 0;
    if (header.hasTransport && in.Has(header.transportOffset, 4)) {
        farPort = in.Be16(header.transportOffset + (isDown ? 0 : 2));
    }
    return TestPortFilter(profile, farPort);
}

bool TestIpv6Filter(const Profile& profile, const std::uint8_t* address) {
    bool answer = false;
    for (const IpFilter& entry : profile.ipFilters) {
        if (entry.isIpv6) {
            if (entry.ipv6.Contains(address)) {
                return entry.include;
            }
        } else if (!entry.isIpv4Prefix && entry.octets[0] == -1 && entry.octets[1] == -1 &&
                   entry.octets[2] == -1 && entry.octets[3] == -1) {
            // Four plain tests: comparing the arrays would call memcmp once per entry.
            answer = entry.include;
        }
    }
    return answer;
}

bool TestPortFilter(const Profile& profile, std::uint16_t port) {
    bool answer = false;
    for (const PortFilter& entry : profile.portFilters) {
        if (entry.port == 0) {
            // Any port: decides only when no entry names this port; the last one wins.
            answer = entry.include;
        } else if (entry.port == port) {
            return entry.include;
        }
    }
    return answer;
}
