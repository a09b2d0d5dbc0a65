#include "capturer/FrameRecorder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <netinet/in.h>

#include "capturer/HeaderCut.h"
#include "packets/Ipv6Header.h"
#include "packets/TcpHeader.h"
#include "packets/WireSegments.h"

namespace {

// What the match and the overhead test read of a datagram (CaptureRecord::SetTotals).
constexpr std::uint32_t kRead = 40;

// A frame without GSO is one datagram; only a super-packet's headers are walked.
bool Segmented(const CaptureSocket::Frame& frame) {
    return (frame.gsoType & static_cast<std::uint8_t>(~WireSegments::kGsoEcnFlag)) !=
               WireSegments::kGsoNone &&
           frame.gsoSize != 0;
}

} // namespace

FrameRecorder::FrameRecorder(RecordCoalescer& gathered) : frames(gathered) {}

std::size_t FrameRecorder::NeededBytes(std::span<const std::uint8_t> head) {
    if (!head.empty() && (head[0] >> 4) == 6) {
        Ipv6Header header;
        if (!header.Decode(head)) {
            return std::min<std::size_t>(head.size(), Ipv6Header::kSize);
        }
        if (!header.hasTransport) {
            return std::min(header.transportOffset + 8, head.size());
        }
        std::size_t transport = 8;
        if (header.protocol == IPPROTO_TCP && head.size() > header.transportOffset + 12) {
            transport = std::max<std::size_t>(20, (head[header.transportOffset + 12] >> 4) * 4u);
        }
        return std::min(header.transportOffset + transport, head.size());
    }
    std::size_t needed = kRead;
    if (head.size() >= 20 && head[9] == IPPROTO_TCP) {
        const std::size_t ihl = (head[0] & 0x0fu) * 4u;
        if (head.size() > ihl + 12) {
            needed = std::max(needed, ihl + (head[ihl + 12] >> 4) * 4u);
        }
    }
    return std::min(needed, head.size());
}

CaptureRecord FrameRecorder::Record(const CaptureSocket::Frame& frame, Scratch& scratch) {
    const bool segmented = Segmented(frame);
    CaptureRecord record;
    record.kind = CaptureRecord::Kind::Frame;
    record.family = !frame.head.empty() && (frame.head[0] >> 4) == 6 ? CaptureRecord::kFamilyIpv6
                                                                     : CaptureRecord::kFamilyIpv4;
    record.ifindex = frame.ifindex;
    record.length = frame.length;
    record.gsoSize = frame.gsoSize;
    record.gsoType = frame.gsoType;
    record.packetType = frame.packetType;
    record.second = frame.second;
    const std::size_t kept = std::min(NeededBytes(frame.head), scratch.size());
    std::copy_n(frame.head.begin(), kept, scratch.begin());
    const std::span<std::uint8_t> cut(scratch.data(), kept);
    HeaderCut::Apply(cut);
    record.bytes = cut;
    if (segmented) {
        const WireSegments segments(frame.head, frame.length, frame.gsoType, frame.gsoSize);
        record.datagrams =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(segments.Count(), 0xffff));
        // A transfer's super-packets differ in length: those that can be accounted by totals
        // travel together whatever their lengths.
        CaptureRecord::SetTotals(record, segments);
    }
    return record;
}

void FrameRecorder::Add(const CaptureSocket::Frame& frame) {
    const bool joined = Segmented(frame) ? JoinLastByTotals(frame) : JoinLastAlike(frame);
    if (!joined) {
        frames.Add(Record(frame, scratch));
    }
}

bool FrameRecorder::JoinLastAlike(const CaptureSocket::Frame& frame) {
    // Each test below stands for one of CaptureRecord::AccountAlike's on the record Record
    // would make (one datagram, not by totals, the frame's own fields, NeededBytes of its
    // bytes, cut); a frame that fails any of them takes the general way, which compares it
    // with the other gathered records too.
    const CaptureRecord* last = frames.Last();
    if (last == nullptr || last->byTotals || last->datagrams != 1 || frame.length != last->length ||
        frame.gsoType != last->gsoType || frame.gsoSize != last->gsoSize ||
        frame.ifindex != last->ifindex || frame.packetType != last->packetType ||
        frame.second != last->second) {
        return false;
    }
    const std::span<const std::uint8_t> head = frame.head;
    const std::span<const std::uint8_t> kept = last->bytes;
    if (head.empty() || std::min(NeededBytes(head), CaptureRecord::kMaxCaptured) != kept.size()) {
        return false;
    }
    if (head[0] == 0x45) {
        // IPv4 with a 20-byte header, not a later fragment (whose bytes 20..23 the cut
        // zeroes): bytes 0 and 12..23 are compared as captured, 32..33 as cut.
        if (last->family != CaptureRecord::kFamilyIpv4 || kept.size() < 24 ||
            (head[6] & 0x1fu) != 0 || head[7] != 0 ||
            !CaptureRecord::SameIpv4Flow(head.data(), kept.data())) {
            return false;
        }
        if (kept.size() == 33) {
            return false; // byte 32 alone is compared: too rare to be worth a way of its own
        }
        if (kept.size() >= 34) {
            const std::array<std::uint8_t, 2> test =
                HeaderCut::Ipv4TestBytes(head.first(kept.size()));
            if (test[0] != kept[32] || test[1] != kept[33]) {
                return false;
            }
        }
        return frames.JoinLast();
    }
    if ((head[0] >> 4) == 6) {
        // IPv6 with the transport header right behind the fixed one: the bytes compared are
        // the first 44 (AlikeEnd), which the cut leaves as captured but the flow label.
        // The frame holds at least as many bytes as it keeps, `kept.size()`.
        if (last->family != CaptureRecord::kFamilyIpv6 || kept.size() < Ipv6Header::kSize + 4) {
            return false;
        }
        const std::uint8_t protocol = head[6];
        if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP && protocol != IPPROTO_ICMPV6) {
            return false;
        }
        const std::array<std::uint8_t, 4> first{head[0], static_cast<std::uint8_t>(head[1] & 0xf0u),
                                                0, 0};
        if (std::memcmp(first.data(), kept.data(), first.size()) != 0 ||
            std::memcmp(head.data() + 4, kept.data() + 4, Ipv6Header::kSize) != 0) {
            return false;
        }
        return frames.JoinLast();
    }
    return false;
}

bool FrameRecorder::JoinLastByTotals(const CaptureSocket::Frame& frame) {
    // Each test below stands for one of the general way's; a frame that fails any of them
    // takes the general way, so this may only ever say no too often.
    const CaptureRecord* last = frames.LastByTotals();
    if (last == nullptr || frame.gsoType != last->gsoType || frame.gsoSize == 0 ||
        frame.ifindex != last->ifindex || frame.packetType != last->packetType ||
        frame.second != last->second) {
        return false;
    }
    // A record by totals is an IPv4 TCP super-packet's with at least kRead bytes; this frame
    // must keep as many (the same header lengths, a capture not cut shorter) and be of the
    // same flow.
    const std::span<const std::uint8_t> head = frame.head;
    const std::span<const std::uint8_t> kept = last->bytes;
    if (head.size() < kRead || !CaptureRecord::SameIpv4Flow(head.data(), kept.data())) {
        return false;
    }
    // A later fragment's "ports" (bytes 20..23) are payload, which the cut zeroes: compared as
    // captured they could match a record whose ports are real.
    if ((head[6] & 0x1fu) != 0 || head[7] != 0) {
        return false;
    }
    const std::uint32_t ihl = (head[0] & 0x0fu) * 4u;
    if (head.size() <= ihl + 12 || NeededBytes(head) != kept.size()) {
        return false;
    }
    const std::uint32_t transport = (head[ihl + 12] >> 4) * 4u;
    const std::uint32_t headers = ihl + transport;
    if (transport < 20) {
        return false;
    }
    // The reserved bits are clear in every segment.
    if (TcpHeader::ReservedBits(head[TcpHeader::kOffset + 12], head[TcpHeader::kOffset + 13]) !=
            0 ||
        frame.length <= headers) {
        return false;
    }
    // The wire datagrams (WireSegments): every one gsoSize bytes of payload behind the
    // headers but the last, which holds the rest. Each is longer than what accounting reads
    // (headers of at least 40 bytes, at least one byte of payload).
    const std::uint32_t payload = frame.length - headers;
    const std::uint32_t size = frame.gsoSize;
    const std::uint32_t count = (payload - 1) / size + 1;
    if (count < 2) {
        return false;
    }
    const std::uint64_t bytes = std::uint64_t{headers} * count + payload;
    if (bytes > INT32_MAX / CaptureRecord::kMaxRepeat) {
        return false;
    }
    return frames.JoinLastByTotals(static_cast<std::uint32_t>(bytes), count);
}
