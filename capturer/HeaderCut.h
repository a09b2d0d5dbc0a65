#pragma once

#include <array>
#include <cstdint>
#include <span>

// What of a frame's headers crosses the pipe to the windows' process: exactly the bytes that a
// count, a filter or the overhead test reads, and nothing the windows' process does not need
// (identifiers, sequence numbers, checksums, options, payload). Applied by the capture program
// to every record's bytes before they are gathered (FrameRecorder), so that records of one
// flow also account alike more often.
//
// Kept of an IPv4 datagram (header length h, the 40 or more bytes FrameRecorder keeps):
//   0..3    version, header length, type of service, total length (a datagram's length)
//   6..9    fragment flags and offset, time to live, protocol
//   12..19  addresses
//   20..23  the far end's "ports" (the match reads them here whatever the protocol)
//   TCP:    its ports (h..h+3) and its data offset and flags (h+12..h+13)
//   UDP:    its ports and length (h..h+5)
//   other:  when h is 20, the first 4 bytes after the header (ICMP type, code and checksum;
//           an ESP or GRE header's first word; a raw-IP protocol's first payload bytes), since
//           they are bytes 20..23, which the match reads as ports; nothing after a longer header
// Zeroed: the identification (4..5) and header checksum (10..11), IP options past byte 23, TCP
// sequence and acknowledgement numbers, window, checksum, urgent pointer and options, the UDP
// checksum, everything after a header with options of any protocol but TCP and UDP, and every
// other byte of payload. A later fragment (offset not 0) keeps no byte past its
// header: its "ports" are payload, so it passes only the profiles whose port filter decides
// without a port (port 0), as an IPv6 fragment does. Bytes 32..33 are where the overhead test
// looks for the TCP reserved bits: where they were zeroed, they become 1, 0 when those bits
// were not 0, so the test's answer stays what it was.
//
// Kept of an IPv6 datagram: the fixed header but its flow label; of each extension header its
// next header and length bytes, and of a fragment header its offset (the identification is
// zeroed); of the transport header what IPv4 keeps of it (TCP ports, data offset and flags;
// UDP ports and length; the first 4 bytes of any other: the match reads them as ports, so an
// ICMPv6 checksum or a raw-IP protocol's first payload bytes cross). Where the walk stops short
// (a later fragment, ESP, "no next header") nothing of what follows is kept.
//
// Every decoder of the windows' process (Ipv6Header, TcpHeader's layout test,
// WireSegments, the match) reads the same values from the cut bytes as from the whole ones,
// but the later IPv4 fragment's "ports". Allocates nothing.
class HeaderCut final {
  public:
    static void Apply(std::span<std::uint8_t> bytes);

    // The bytes 32..33 (the overhead test's) that Apply leaves in `bytes`, the kept bytes (at
    // least 34) of an IPv4 datagram with a 20-byte header that is not a later fragment, read
    // before the cut: the capture program compares them with a gathered record's without
    // cutting a copy first. Its other bytes that records are compared by (0 and 12..23) are
    // never changed by the cut of such a datagram.
    static std::array<std::uint8_t, 2> Ipv4TestBytes(std::span<const std::uint8_t> bytes);

  private:
    static void ApplyIpv4(std::span<std::uint8_t> bytes);
    static void ApplyIpv6(std::span<std::uint8_t> bytes);
};
