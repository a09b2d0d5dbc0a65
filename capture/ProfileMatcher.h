#pragma once

#include <array>
#include <cstdint>
#include <span>

class Profile;
struct Ipv6Header;

// Whether one captured datagram passes one profile's filters; the caller adds what passes to
// the profile's day totals (the rate meter, a whole super-packet at once).
//
// An IPv4 datagram is seen from the profile's side: it is a download when its destination is
// the profile's address, otherwise an upload, and both filters test the far end (the source
// of a download, the destination of an upload). The transport ports are read from byte 20 on:
// as TCP when the datagram is longer than 40 bytes and its reserved bits are 0, otherwise as
// UDP when it is longer than 28 bytes; shorter datagrams never match.
//
// `packet` starts at the IPv4 header and must hold at least min(length, 40) readable bytes;
// `length` is the datagram's full length. Lengths of 20 or less never match.
//
// Runs on the capture thread for every profile and datagram. The caller holds the profile
// lock; nothing here allocates or locks.
//
// `profileAddress` is the profile's `ip` read by IpHeader::ParseAddress (`hasAddress` false
// when it did not read, so that every datagram is an upload); `isDown` tells the caller the
// direction found.
bool MatchesPacket(const Profile& profile, bool hasAddress, std::uint32_t profileAddress,
                   const std::uint8_t* packet, std::int32_t length, bool& isDown);
// The same test for a datagram whose direction the caller knows, whatever the profile's `ip`:
// for a profile bound to every address of the host, a download is a datagram addressed to any
// of them.
bool MatchesPacketAs(const Profile& profile, bool isDown, const std::uint8_t* packet,
                     std::int32_t length);

// The IP filter decision for an address read as four numbers (first octet first), as
// ParseIpPattern gives them; a packet's address bytes serve as they stand. The first IPv4
// entry that is not all wildcards and fits the address (a pattern, or a prefix that holds it,
// "0.0.0.0/0" included) gives its `include` (IPv6 entries never fit); failing that, the last
// all-wildcard entry does; with neither, false.
bool TestIpFilter(const Profile& profile, const std::array<std::int16_t, 4>& octets);

// The IPv6 counterpart of MatchesPacket, for a datagram already decoded into `header` from
// the captured bytes `packet` (from the IPv6 header on). The direction comes from the caller,
// which knows the IPv6 addresses of the interface the profile's `ip` is on: `isDown` when the
// destination is one of them. The IP filter tests the far end (TestIpv6Filter). The port filter
// tests the far end's port, read from the first four bytes after the extension headers (the
// UDP layout, as for IPv4); a datagram whose transport header is out of reach (a later
// fragment, ESP) or not captured has no port, and passes only a profile whose "any port" entry
// lets it. `length` is the datagram's full length; 40 or less never matches.
bool MatchesIpv6Packet(const Profile& profile, std::span<const std::uint8_t> packet,
                       const Ipv6Header& header, std::int32_t length, bool isDown);

// The IP filter decision for an IPv6 address (16 bytes, network order): the first IPv6 entry
// whose prefix holds it gives its `include`; failing that, the last "*.*.*.*" entry does;
// IPv4 patterns other than that and IPv4 prefixes never apply.
bool TestIpv6Filter(const Profile& profile, const std::uint8_t* address);

// The port filter decision: the first entry with this port gives its `include`; failing that,
// the last port-0 (any port) entry does; with neither, false.
bool TestPortFilter(const Profile& profile, std::uint16_t port);
