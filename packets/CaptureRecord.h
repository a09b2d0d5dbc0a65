#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class WireSegments;

// One record of the hand-over stream from the capture process (ratewick-capture) to the
// windows' process: what accounting needs of one captured frame, and nothing that could be used
// to send. Records follow each other in a pipe with no framing but their own size field; both
// ends run on the same host, so numbers are in the host's byte order.
//
// Layout (kHeaderSize bytes, then `captured` header bytes, padded to a multiple of 4):
//   0  u16 size        whole record in bytes, padding included
//   2  u8  kind        Kind below
//   3  u8  family      4 = IPv4, 6 = IPv6
//   4  i32 ifindex     device the frame was seen on (sll_ifindex)
//   8  u32 length      real length from the network header on; a super-packet's whole length
//  12  u16 datagrams   wire datagrams the frame stands for (1, or a super-packet's segments)
//  14  u16 gsoSize     payload bytes per segment of a super-packet (virtio_net_hdr gso_size)
//  16  u8  gsoType     virtio_net_hdr gso_type
//  17  u8  packetType  sll_pkttype (PACKET_HOST, _BROADCAST, _MULTICAST, _OUTGOING, ...)
//  18  u8  captured    header bytes that follow (from the network header on)
//  19  u8  flags       kFlagByTotals, or 0
//  20  u16 repeat      frames the record stands for, 1..kMaxRepeat: the capture process
//                      sends frames that account alike (AccountAlike) as one record
//  22  u16 reserved    0
//  24  u32 wireBytes   with kFlagByTotals: the wire datagrams' bytes of all `repeat` frames
//  28  u32 wireDatagrams  with kFlagByTotals: their number (at least `repeat`)
//  32  u32 second      a frame record: its frames' second of arrival (whole seconds of
//                      CLOCK_REALTIME); an alive record: the last second every frame of
//                      which has been written; 0 in any other record
// A record accounted by totals (ByTotals) stands for frames of different lengths: IPv4 TCP
// super-packets every wire datagram of which accounts like any other of them (it is longer
// than the 40 bytes the match and the overhead test read, and the TCP layout test holds for
// each), so the program matches the headers once and adds the totals. Any other record stands
// for `repeat` frames of `length` each.
// A status record (kind Status) carries in `length` the errno of the capture's open (0 when
// the capture runs); a statistics record, sent while the kernel has dropped frames, carries
// the drops of the whole run in `length` and the frames read from the ring in `ifindex`.
// A second-end record (kind SecondEnd) follows the records written at a flush point: every
// frame of the second in `length` (whole seconds of CLOCK_REALTIME) and of the seconds before
// it has been written, so the rate meter may count that second at once. An alive record (kind
// Alive) says that the capture process runs: it is written when nothing else was for
// kAliveIntervalMs, so that a reader can tell a stalled capture from an idle network. Its
// second, like a second-end record's, tells the reader that the stream has passed that second:
// an address change of the host made in a later second applies to no record still to come of
// it or before it.
struct CaptureRecord final {
    enum class Kind : std::uint8_t {
        Frame = 1,
        Status = 2,
        Statistics = 3,
        SecondEnd = 4,
        Alive = 5
    };
    // An idle capture process writes an alive record this often; a reader that sees nothing
    // for kSilentAfterMs knows the capture is not running as it should.
    static constexpr int kAliveIntervalMs = 2000;
    static constexpr int kSilentAfterMs = 5000;
    static constexpr std::size_t kHeaderSize = 36;
    static constexpr std::uint8_t kFlagByTotals = 0x01;
    // Frames one record may stand for: repeat x the largest frame (64 KiB plus its repeated
    // headers) stays within a day cell's 32-bit addition.
    static constexpr std::uint16_t kMaxRepeat = 1024;
    // When the capture process writes what it gathered: every record at the latest kHoldMs
    // after the wake-up that first gathered it, so that a frame the ring handed over (at most
    // its block time-out after it arrived) is in the pipe within half a second, and survives
    // a crash of the capture process. kFlushPhaseMs after each second of arrival (the ring's
    // frame time, whole seconds of CLOCK_REALTIME) has ended, once the ring's block time-out
    // has handed over every frame of it, all that is gathered leaves, followed by a second-end
    // record. The rate meter passes on that record, or at the latest a little later in each
    // second (RateMeter::kPassPhaseMs), and counts each frame in the pass of its own second
    // (the record's `second`), so that every pass counts exactly one second of traffic: a
    // steady stream shows a steady rate however the frames were gathered.
    static constexpr int kHoldMs = 100;
    static constexpr int kFlushPhaseMs = 400;
    // Header bytes kept per frame: the largest IPv4 header (60) and TCP header (60), or the
    // fixed IPv6 header (40) and 120 bytes of extension headers and transport header.
    static constexpr std::size_t kMaxCaptured = 160;
    static constexpr std::size_t kMaxSize = kHeaderSize + kMaxCaptured;
    static constexpr std::uint8_t kFamilyIpv4 = 4;
    static constexpr std::uint8_t kFamilyIpv6 = 6;

    Kind kind = Kind::Frame;
    std::uint8_t family = kFamilyIpv4;
    std::int32_t ifindex = 0;
    std::uint32_t length = 0;
    std::uint16_t datagrams = 1;
    std::uint16_t gsoSize = 0;
    std::uint8_t gsoType = 0;
    std::uint8_t packetType = 0;
    std::uint16_t repeat = 1;
    bool byTotals = false;
    // The frames' second of arrival (CaptureSocket::Frame::second): the capture process
    // gathers by it, and the windows' process books the frames on its day, shows them in its
    // rate and judges them by the addresses the host held then. 0: not known.
    std::uint32_t second = 0;
    std::uint32_t wireBytes = 0;     // with byTotals only
    std::uint32_t wireDatagrams = 0; // with byTotals only
    // The captured header bytes; borrowed from the buffer the record was read from or will be
    // written from.
    std::span<const std::uint8_t> bytes;

    // Bytes the record takes in the stream (header, bytes, padding).
    std::size_t EncodedSize() const;
    // Writes the record at the start of `out`; returns the bytes written, or 0 when `out` is too
    // small. Bytes beyond kMaxCaptured are not written.
    std::size_t Encode(std::span<std::uint8_t> out) const;
    // Reads one record from the start of `in`. Returns the bytes it took; 0 when `in` does not
    // yet hold a whole record (read more); -1 when the stream is corrupt: any record Encode
    // could not have written (a size other than that of its count of bytes, a count above
    // kMaxCaptured, a repeat of 0 or above kMaxRepeat, an unknown flag, totals that are not an
    // IPv4 record's or count fewer datagrams than frames, totals without their flag, reserved
    // or padding bytes that are not 0). So every record accepted encodes to the bytes it was
    // read from.
    static std::ptrdiff_t Decode(std::span<const std::uint8_t> in, CaptureRecord& record);

    // Sets byTotals and the totals of a frame record of an IPv4 frame (`segments`: its wire
    // datagrams) when every wire datagram of it accounts like any other (see above); leaves
    // the record as it is otherwise.
    static void SetTotals(CaptureRecord& frame, const WireSegments& segments);

    // Whether two frames account alike, so that one may stand for both: same second, device, type,
    // length and segmentation, and the same bytes wherever the listeners and the accounting
    // look (IPv4: the header length, the addresses and ports at 12..23 and the TCP layout test
    // at 32..33; IPv6: everything up to the ports). The rest (identifiers, checksums, sequence
    // numbers) never changes a count. Two records by totals need not share length,
    // segmentation or the layout test's bytes (it holds for both).
    static bool AccountAlike(const CaptureRecord& a, const CaptureRecord& b);
    // The same with AlikeEnd(a) already known, for a record compared with many others.
    static bool AccountAlike(const CaptureRecord& a, const CaptureRecord& b, std::size_t aAlikeEnd);
    // Whether two IPv4 heads (at least 24 bytes each) have the same header length byte,
    // addresses and ports (bytes 0 and 12..23): the bytes in which IPv4 records by totals
    // must agree to account alike.
    static bool SameIpv4Flow(const std::uint8_t* a, const std::uint8_t* b);
    // How many of a record's bytes must be equal for another to account alike: an IPv6
    // record's header chain is walked once here rather than at each comparison.
    static std::size_t AlikeEnd(const CaptureRecord& record);
};
