#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capturer/CaptureSocket.h"
#include "capturer/RecordCoalescer.h"
#include "packets/CaptureRecord.h"

// Turns the frames of the host's capture into records and hands them to a RecordCoalescer,
// which gathers those that account alike. Runs once per captured frame in the capture process,
// so a frame that joins the record the one before it joined takes a short way, with exactly
// the totals and the result the general way (Record, then RecordCoalescer::Add) would give:
// the frame of a bulk transfer (an IPv4 TCP super-packet like the one before it) joins the
// gathered record by totals, and a single datagram (no GSO) of a flood joins the last record
// when its bytes, read where the records are compared and as the cut would leave them, are
// that record's; it is neither copied nor cut.
//
// Borrows the coalescer, which must outlive the recorder. Allocates nothing.
class FrameRecorder final {
  public:
    explicit FrameRecorder(RecordCoalescer& frames);

    void Add(const CaptureSocket::Frame& frame);
    // Add as the ring's visitor (CaptureSocket::FrameVisitor): `recorder` is a FrameRecorder.
    static void Visit(void* recorder, const CaptureSocket::Frame& frame) {
        static_cast<FrameRecorder*>(recorder)->Add(frame);
    }

    // The record of one frame: its header bytes that accounting reads (NeededBytes) with
    // every other byte of them zeroed (HeaderCut), its wire datagrams, and its totals when
    // every wire datagram accounts alike (CaptureRecord::SetTotals). Its bytes are those of
    // `scratch`, which they borrow.
    using Scratch = std::array<std::uint8_t, CaptureRecord::kMaxCaptured>;
    static CaptureRecord Record(const CaptureSocket::Frame& frame, Scratch& scratch);

  private:
    // Header bytes that accounting reads: the first 40 (IPv4 header and the ports and TCP
    // layout test at byte 20), or the whole IPv4 and TCP headers when longer (they are repeated
    // in every segment of a super-packet). For IPv6: the fixed header, the extension headers
    // and the transport header (TCP whole, otherwise its first 8 bytes). Where the walk stops
    // short of a transport header (a later fragment, ESP, a chain too long) the 8 bytes of the
    // header it stopped at, never what follows them (a later fragment's bytes are payload); a
    // chain that runs past the captured bytes keeps them all (they are all headers).
    static std::size_t NeededBytes(std::span<const std::uint8_t> head);
    // The short ways: true when `frame` joined the last record by totals, or the last record
    // as a single datagram that accounts alike with it.
    bool JoinLastByTotals(const CaptureSocket::Frame& frame);
    bool JoinLastAlike(const CaptureSocket::Frame& frame);

    RecordCoalescer& frames;
    // The cut bytes of the frame being added; the coalescer copies them.
    Scratch scratch{};
};
