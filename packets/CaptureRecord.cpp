#include "packets/CaptureRecord.h"

#include <algorithm>
#include <cstring>

#include "packets/Ipv6Header.h"
#include "packets/TcpHeader.h"
#include "packets/WireSegments.h"

namespace {

// Native-order fields, read and written by offset with memcpy; callers check the bounds first.
template <class T> void Put(std::span<std::uint8_t> out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

template <class T> T Get(std::span<const std::uint8_t> in, std::size_t at) {
    T value{};
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

constexpr std::size_t Padded(std::size_t size) {
    return (size + 3) & ~std::size_t{3};
}

} // namespace

std::size_t CaptureRecord::EncodedSize() const {
    return Padded(kHeaderSize + std::min(bytes.size(), kMaxCaptured));
}

std::size_t CaptureRecord::Encode(std::span<std::uint8_t> out) const {
    const std::size_t captured = std::min(bytes.size(), kMaxCaptured);
    const std::size_t size = Padded(kHeaderSize + captured);
    if (out.size() < size) {
        return 0;
    }
    Put<std::uint16_t>(out, 0, static_cast<std::uint16_t>(size));
    Put<std::uint8_t>(out, 2, static_cast<std::uint8_t>(kind));
    Put<std::uint8_t>(out, 3, family);
    Put<std::int32_t>(out, 4, ifindex);
    Put<std::uint32_t>(out, 8, length);
    Put<std::uint16_t>(out, 12, datagrams);
    Put<std::uint16_t>(out, 14, gsoSize);
    Put<std::uint8_t>(out, 16, gsoType);
    Put<std::uint8_t>(out, 17, packetType);
    Put<std::uint8_t>(out, 18, static_cast<std::uint8_t>(captured));
    Put<std::uint8_t>(out, 19, byTotals ? kFlagByTotals : std::uint8_t{0});
    Put<std::uint16_t>(out, 20, repeat);
    Put<std::uint16_t>(out, 22, 0);
    Put<std::uint32_t>(out, 24, byTotals ? wireBytes : 0u);
    Put<std::uint32_t>(out, 28, byTotals ? wireDatagrams : 0u);
    Put<std::uint32_t>(out, 32, second);
    if (captured > 0) {
        std::memcpy(out.data() + kHeaderSize, bytes.data(), captured);
    }
    std::memset(out.data() + kHeaderSize + captured, 0, size - kHeaderSize - captured);
    return size;
}

std::ptrdiff_t CaptureRecord::Decode(std::span<const std::uint8_t> in, CaptureRecord& record) {
    if (in.size() < kHeaderSize) {
        return 0;
    }
    const std::size_t size = Get<std::uint16_t>(in, 0);
    const std::size_t captured = Get<std::uint8_t>(in, 18);
    // Only the size Encode gives: a record of any other size is not one the capture program
    // wrote.
    if (captured > kMaxCaptured || size != Padded(kHeaderSize + captured)) {
        return -1;
    }
    if (in.size() < size) {
        return 0;
    }
    const std::uint16_t repeat = Get<std::uint16_t>(in, 20);
    const std::uint8_t flags = Get<std::uint8_t>(in, 19);
    const bool byTotals = (flags & kFlagByTotals) != 0;
    const std::uint32_t wireBytes = Get<std::uint32_t>(in, 24);
    const std::uint32_t wireDatagrams = Get<std::uint32_t>(in, 28);
    if (repeat == 0 || repeat > kMaxRepeat || (flags & ~kFlagByTotals) != 0 ||
        (byTotals && (Get<std::uint8_t>(in, 3) != kFamilyIpv4 || wireDatagrams < repeat)) ||
        (!byTotals && (wireBytes != 0 || wireDatagrams != 0)) || Get<std::uint16_t>(in, 22) != 0) {
        return -1;
    }
    // Padding is zero, as Encode writes it.
    for (std::size_t at = kHeaderSize + captured; at < size; ++at) {
        if (in[at] != 0) {
            return -1;
        }
    }
    record.repeat = repeat;
    record.byTotals = byTotals;
    record.wireBytes = byTotals ? wireBytes : 0;
    record.wireDatagrams = byTotals ? wireDatagrams : 0;
    record.kind = static_cast<Kind>(Get<std::uint8_t>(in, 2));
    record.family = Get<std::uint8_t>(in, 3);
    record.ifindex = Get<std::int32_t>(in, 4);
    record.length = Get<std::uint32_t>(in, 8);
    record.datagrams = Get<std::uint16_t>(in, 12);
    record.gsoSize = Get<std::uint16_t>(in, 14);
    record.gsoType = Get<std::uint8_t>(in, 16);
    record.packetType = Get<std::uint8_t>(in, 17);
    record.second = Get<std::uint32_t>(in, 32);
    record.bytes = in.subspan(kHeaderSize, captured);
    return static_cast<std::ptrdiff_t>(size);
}

std::size_t CaptureRecord::AlikeEnd(const CaptureRecord& record) {
    if (record.family != kFamilyIpv6) {
        return record.bytes.size();
    }
    // The fixed header, the extension headers and the transport header's first four bytes
    // (TCP sequence numbers differ, but the overhead only asks whether it is TCP, which the
    // chain already says). An undecodable header compares nothing alike.
    Ipv6Header header;
    if (!header.Decode(record.bytes)) {
        return 0;
    }
    return header.hasTransport ? header.transportOffset + 4 : record.bytes.size();
}

bool CaptureRecord::AccountAlike(const CaptureRecord& a, const CaptureRecord& b) {
    return AccountAlike(a, b, AlikeEnd(a));
}

void CaptureRecord::SetTotals(CaptureRecord& frame, const WireSegments& segments) {
    // What the match and the overhead test read of a datagram: its first 40 bytes.
    constexpr std::uint32_t kRead = 40;
    const std::span<const std::uint8_t> head = frame.bytes;
    const std::uint8_t type = frame.gsoType & static_cast<std::uint8_t>(~WireSegments::kGsoEcnFlag);
    const std::uint32_t count = segments.Count();
    if (frame.kind != Kind::Frame || frame.family != kFamilyIpv4 ||
        type != WireSegments::kGsoTcpV4 || count < 2 || head.size() < kRead) {
        return;
    }
    // The segments' headers differ from the super-packet's only in lengths, sequence numbers
    // and flags cleared (CWR after the first, FIN and PSH before the last): reserved bits the
    // super-packet does not set, no segment sets.
    if (TcpHeader::ReservedBits(head[TcpHeader::kOffset + 12], head[TcpHeader::kOffset + 13]) !=
        0) {
        return;
    }
    const std::uint64_t first = segments.Length(0);
    const std::uint64_t middle = count > 2 ? segments.Length(1) : first;
    const std::uint64_t last = segments.Length(count - 1);
    if (std::min({first, middle, last}) <= kRead) {
        return;
    }
    const std::uint64_t bytes = first + middle * (count - 2) + last;
    // Per frame at most 1/kMaxRepeat of the program's 32-bit signed addition, so that a full
    // record's totals stay within it.
    if (bytes > INT32_MAX / kMaxRepeat) {
        return;
    }
    frame.byTotals = true;
    frame.wireBytes = static_cast<std::uint32_t>(bytes) * frame.repeat;
    frame.wireDatagrams = count * frame.repeat;
}

bool CaptureRecord::SameIpv4Flow(const std::uint8_t* a, const std::uint8_t* b) {
    // Fixed-size loads: a library call per compare was a sixth of the capture program's time
    // in a flood.
    const auto load = [](const std::uint8_t* at, auto value) {
        std::memcpy(&value, at, sizeof value);
        return value;
    };
    return a[0] == b[0] && load(a + 12, std::uint64_t{}) == load(b + 12, std::uint64_t{}) &&
           load(a + 20, std::uint32_t{}) == load(b + 20, std::uint32_t{});
}

bool CaptureRecord::AccountAlike(const CaptureRecord& a, const CaptureRecord& b,
                                 std::size_t aAlikeEnd) {
    const bool byTotals = a.byTotals && b.byTotals;
    if (a.kind != Kind::Frame || b.kind != Kind::Frame || a.second != b.second ||
        a.ifindex != b.ifindex || a.packetType != b.packetType || a.byTotals != b.byTotals ||
        a.gsoType != b.gsoType ||
        (!byTotals &&
         (a.length != b.length || a.gsoSize != b.gsoSize || a.datagrams != b.datagrams)) ||
        a.family != b.family || a.bytes.size() != b.bytes.size() || a.bytes.size() < 24) {
        return false;
    }
    if (a.family == kFamilyIpv6) {
        // Equal bytes up to `a`'s end make `b`'s chain the same, so `a`'s end holds for both.
        return aAlikeEnd >= Ipv6Header::kSize &&
               std::memcmp(a.bytes.data(), b.bytes.data(), std::min(aAlikeEnd, a.bytes.size())) ==
                   0;
    }
    // IPv4: the header length byte, the addresses and ports (12..23) and the TCP layout test's
    // bytes (32..33, when captured). Both hold at least 24 bytes (checked above).
    const std::uint8_t* pa = a.bytes.data();
    const std::uint8_t* pb = b.bytes.data();
    if (!SameIpv4Flow(pa, pb)) {
        return false;
    }
    if (byTotals) {
        return true;
    }
    for (std::size_t i = 32; i < std::min<std::size_t>(a.bytes.size(), 34); ++i) {
        if (pa[i] != pb[i]) {
            return false;
        }
    }
    return true;
}
