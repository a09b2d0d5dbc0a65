#include "ProfileMatcher.h"

#include <array>
#include <cstddef>
#include <span>

#include "IpHeader.h"
#include "Profile.h"
#include "TcpHeader.h"
#include "UdpHeader.h"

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

bool MatchPacket(Profile& profile, const std::uint8_t* packet, std::int32_t length) {
    if (length <= kIpOnly || packet == nullptr) {
        return false;
    }
    const std::span<const std::uint8_t> bytes = HeaderBytes(packet, length);

    IpHeader ip;
    if (!ip.Decode(bytes)) {
        return false;
    }
    const bool isDown = ip.DestinationAddress() == profile.ip;
    const std::string_view farAddress = isDown ? ip.SourceAddress() : ip.DestinationAddress();
    if (!TestIpFilter(profile, farAddress)) {
        return false;
    }

    std::int32_t farPort = 0;
    TcpHeader tcp;
    UdpHeader udp;
    if (length > kIpTcp && tcp.Decode(bytes) && tcp.IsTcpHeader()) {
        farPort = isDown ? tcp.sourcePort : tcp.destinationPort;
    } else if (length > kIpUdp && udp.Decode(bytes)) {
        farPort = isDown ? udp.sourcePort : udp.destinationPort;
    } else {
        return false;
    }
    if (!TestPortFilter(profile, static_cast<std::uint16_t>(farPort & 0xFFFF))) {
        return false;
    }

    profile.AddDayTotal(length, isDown);
    return true;
}

bool TestIpFilter(const Profile& profile, std::string_view address) {
    std::array<std::int16_t, 4> octets{};
    if (!Profile::ParseIpPattern(address, octets)) {
        return false;
    }
    bool answer = false;
    for (const IpFilter& entry : profile.ipFilters) {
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
