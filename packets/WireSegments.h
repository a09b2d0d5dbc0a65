#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The wire datagrams that one captured frame stands for.
//
// Linux hands a packet socket GRO- and TSO-merged super-packets (up to 64 KiB) as one frame,
// described by the frame's virtio_net_hdr (gso_type, gso_size). On the wire they were several
// IPv4 or IPv6 datagrams, each carrying the same network headers (an IPv6 datagram's extension
// headers included) and transport header in front of one slice of gso_size payload bytes, the
// last slice holding the remainder. A frame without GSO stands for exactly one datagram.
//
// The object borrows `head` (the captured bytes of the frame) and must not outlive it.
class WireSegments final {
  public:
    // virtio_net_hdr gso_type values (include/uapi/linux/virtio_net.h); UDP_L4 is missing from
    // older user-space headers.
    static constexpr std::uint8_t kGsoNone = 0;
    static constexpr std::uint8_t kGsoTcpV4 = 1;
    static constexpr std::uint8_t kGsoUdp = 3;
    static constexpr std::uint8_t kGsoTcpV6 = 4;
    static constexpr std::uint8_t kGsoUdpL4 = 5;
    static constexpr std::uint8_t kGsoEcnFlag = 0x80;

    // `head`: the captured bytes from the IPv4 or IPv6 header on (the capture's snap length
    // keeps the headers and cuts the payload). `frameLength`: the frame's real length from the
    // network header on, from the kernel's packet length. The IPv4 total-length and IPv6
    // payload-length fields are never trusted for a super-packet (they are 0 on the largest
    // ones), nor the vnet header's hdr_len; the header lengths are read from the packet itself.
    // An IPv6 super-packet of the UDP fragmentation offload (gso_type UDP) counts as one
    // datagram: Linux no longer makes them. A super-packet whose headers cannot be read from
    // `head`, or that carries no payload, counts as one datagram of `frameLength` bytes.
    WireSegments(std::span<const std::uint8_t> head, std::uint32_t frameLength,
                 std::uint8_t gsoType, std::uint16_t gsoSize);

    // Number of wire datagrams; at least 1.
    std::uint32_t Count() const { return count; }
    // Length in bytes of datagram `index` (< Count()), network header included.
    std::uint32_t Length(std::uint32_t index) const;
    // Copies the first bytes of datagram `index` into `out`, at most out.size() bytes, and
    // returns how many were written. A segment gets the super-packet's headers with its own
    // IPv4 total length (IPv6 payload length), TCP sequence number and flags (or UDP length), as
    // it had on the wire;
    // payload bytes exist only as far as they were captured, for the first segment.
    std::size_t Write(std::uint32_t index, std::span<std::uint8_t> out) const;

  private:
    enum class Kind { Single, Tcp, UdpL4, IpFragments };

    std::span<const std::uint8_t> head;
    Kind kind = Kind::Single;
    // Bytes repeated in front of every segment: network headers, plus the TCP or UDP header.
    std::uint32_t headerLength = 0;
    // Where the transport header starts: the IPv4 header length (IHL x 4), or the IPv6 header
    // with its extension headers.
    std::uint32_t ipHeaderLength = 0;
    bool ipv6 = false;
    // Payload bytes of the whole super-packet, and of every segment but the last.
    std::uint32_t payloadLength = 0;
    std::uint32_t segmentSize = 0;
    std::uint32_t count = 1;
    // Length of the one datagram of a plain frame.
    std::uint32_t singleLength = 0;
};
