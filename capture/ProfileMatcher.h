#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

class Profile;
struct Ipv6Header;

// Whether one captured packet belongs to one profile, and if so, its bytes counted at once.
//
// The packet is seen from the profile's side: it is a download when its destination text equals
// the profile's `ip` exactly, otherwise an upload, and both filters test the far end (the
// source of a download, the destination of an upload). The transport ports are read from
// byte 20 on: as TCP when the packet is longer than 40 bytes and its reserved bits are 0,
// otherwise as UDP when it is longer than 28 bytes; shorter packets never match.
//
// `packet` starts at the IPv4 header and must hold at least min(length, 40) readable bytes;
// `length` is the datagram's full length (the receive result), which is also what a match adds
// to the profile's day totals. Lengths of 20 or less, negative ones included, never match.
//
// Runs on the capture threads for every profile and packet. The caller holds the profile lock;
// nothing here allocates or locks.
bool MatchPacket(Profile& profile, const std::uint8_t* packet, std::int32_t length);
// The same, also telling the caller the direction it found: `isDown` is true when the packet's
// destination equals the profile's `ip` (a download), false otherwise.
//
// The direction never formats the destination as text: it compares the destination's four
// bytes with the profile's `ip` read by IpHeader::ParseAddress, which accepts exactly the texts
// the address formatter writes. So an `ip` that is not such a text ("010.0.0.1", " 10.0.0.1",
// empty) equals no destination, and every packet that matches that profile is an upload.
bool MatchPacket(Profile& profile, const std::uint8_t* packet, std::int32_t length, bool& isDown);
// The test of MatchPacket alone: whether the packet passes both filters, and its direction,
// without adding anything to the day totals (the caller adds a whole super-packet at once).
bool MatchesPacket(const Profile& profile, const std::uint8_t* packet, std::int32_t length,
                   bool& isDown);
// The same with the profile's `ip` already read by IpHeader::ParseAddress (`hasAddress` false
// when it did not read), so that a caller testing several datagrams reads it once.
bool MatchesPacket(const Profile& profile, bool hasAddress, std::uint32_t profileAddress,
                   const std::uint8_t* packet, std::int32_t length, bool& isDown);
// The same test for a datagram whose direction the caller knows, whatever the profile's `ip`:
// for a profile bound to every address of the host, a download is a datagram addressed to any
// of them.
bool MatchesPacketAs(const Profile& profile, bool isDown, const std::uint8_t* packet,
                     std::int32_t length);

// The IP filter decision for an address in dotted text: the first IPv4 entry that is not all
// wildcards and fits the address (a pattern, or a prefix that holds it, "0.0.0.0/0" included)
// gives its `include` (IPv6 entries never fit); failing that, the
// last all-wildcard entry does; with neither, or an address that does not read as four fields,
// false.
bool TestIpFilter(const Profile& profile, std::string_view address);
// The same decision for an address already read as four numbers (first octet first), as
// ParseIpPattern gives them; a packet's address bytes serve as they stand.
bool TestIpFilter(const Profile& profile, const std::array<std::int16_t, 4>& octets);

// The IPv6 counterpart of MatchPacket, for a datagram already decoded into `header` from the
// captured bytes `packet` (from the IPv6 header on). The direction comes from the caller, which
// knows the IPv6 addresses of the interface the profile's `ip` is on: `isDown` when the
// destination is one of them. The IP filter tests the far end (TestIpv6Filter). The port filter
// tests the far end's port, read from the first four bytes after the extension headers (the
// UDP layout, as for IPv4); a datagram whose transport header is out of reach (a later
// fragment, ESP) or not captured has no port, and passes only a profile whose "any port" entry
// lets it. `length` is the datagram's full length, added to the day totals on a match; 40 or
// less never matches.
bool MatchIpv6Packet(Profile& profile, std::span<const std::uint8_t> packet,
                     const Ipv6Header& header, std::int32_t length, bool isDown);

// The test of MatchIpv6Packet alone, adding nothing to the day totals (the caller adds a whole
// super-packet at once).
bool MatchesIpv6Packet(const Profile& profile, std::span<const std::uint8_t> packet,
                       const Ipv6Header& header, std::int32_t length, bool isDown);

// The IP filter decision for an IPv6 address (16 bytes, network order): the first IPv6 entry
// whose prefix holds it gives its `include`; failing that, the last "*.*.*.*" entry does;
// IPv4 patterns other than that and IPv4 prefixes never apply.
bool TestIpv6Filter(const Profile& profile, const std::uint8_t* address);

// The port filter decision: the first entry with this port gives its `include`; failing that,
// the last port-0 (any port) entry does; with neither, false.
bool TestPortFilter(const Profile& profile, std::uint16_t port);
