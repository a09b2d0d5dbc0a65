#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturer/CaptureSocket.h"
#include "capturer/FrameRecorder.h"
#include "capturer/RecordCoalescer.h"
#include "packets/CaptureRecord.h"
#include "tests/support/RecordHeads.h"

namespace {

using namespace record_heads;

// What a coalescer sent on: per kind (the source port of the frame), the frames its records
// stand for, and every record in the order it left.
struct Sent final : RecordCoalescer::Sink {
    std::map<std::uint16_t, std::uint32_t> frames;
    std::vector<std::uint16_t> order;
    std::vector<std::uint16_t> repeats;
    void Take(const CaptureRecord& record) override {
        const std::uint16_t port =
            static_cast<std::uint16_t>(record.bytes[20] << 8 | record.bytes[21]);
        frames[port] += record.repeat;
        order.push_back(port);
        repeats.push_back(record.repeat);
    }
};

TEST(RecordCoalescer, GathersEachKindOfABlockAndLosesNoFrame) {
    Sent sent;
    RecordCoalescer coalescer(sent);
    // A transfer's data and acknowledgements interleaved, with a flood of 2,500 frames beside.
    std::map<std::uint16_t, std::uint32_t> expected;
    for (std::uint16_t i = 0; i < 2500; ++i) {
        for (const std::uint16_t port : {1, 2, 3}) {
            if (port == 3 || i < 100) {
                const Bytes head = Head4(port != 3, port, i, i);
                coalescer.Add(Frame(head));
                ++expected[port];
            }
        }
    }
    coalescer.Flush();
    EXPECT_EQ(sent.frames, expected);
    // Kinds 1 and 2 in one record each; the flood in full records and the rest.
    EXPECT_EQ(sent.order, (std::vector<std::uint16_t>{3, 3, 1, 2, 3}));
    EXPECT_EQ(sent.repeats, (std::vector<std::uint16_t>{1024, 1024, 100, 100, 452}));

    // More kinds than slots: the oldest leave first, nothing is lost or merged across kinds.
    sent = Sent{};
    expected.clear();
    for (int round = 0; round < 3; ++round) {
        for (std::uint16_t port = 10; port < 10 + RecordCoalescer::kSlots + 3; ++port) {
            const Bytes head = Head4(false, port);
            coalescer.Add(Frame(head));
            ++expected[port];
        }
    }
    coalescer.Flush();
    EXPECT_EQ(sent.frames, expected);
    EXPECT_EQ(sent.order.size(), 3 * (RecordCoalescer::kSlots + 3));
    EXPECT_EQ(sent.order.front(), 10);
    EXPECT_EQ(sent.order.back(), 10 + RecordCoalescer::kSlots + 2);

    // Flush empties: nothing is sent twice.
    sent = Sent{};
    coalescer.Flush();
    EXPECT_TRUE(sent.order.empty());
}

// Every record a coalescer sent, in stream form with its second.
struct Stream final : RecordCoalescer::Sink {
    std::vector<Bytes> records;
    void Take(const CaptureRecord& record) override {
        Bytes encoded(CaptureRecord::kMaxSize + 4, 0);
        encoded.resize(record.Encode(encoded));
        encoded.push_back(static_cast<std::uint8_t>(record.second));
        records.push_back(std::move(encoded));
    }
};

// The same frames added both ways: by FrameRecorder::Add, with its short ways, and the general
// way (FrameRecorder::Record, then RecordCoalescer::Add); the short ways must send exactly the
// records the general way sends.
struct BothWays {
    Stream shortWay;
    Stream generalWay;
    RecordCoalescer viaRecorder{shortWay};
    FrameRecorder recorder{viaRecorder};
    RecordCoalescer reference{generalWay};
    FrameRecorder::Scratch scratch{};

    void Add(const CaptureSocket::Frame& frame) {
        recorder.Add(frame);
        reference.Add(FrameRecorder::Record(frame, scratch));
    }
    void Flush() {
        viaRecorder.Flush();
        reference.Flush();
    }
    // Flushes both and compares every record sent; returns the general way's, decoded (their
    // bytes borrowed from this object).
    std::vector<CaptureRecord> ExpectSameRecords() {
        Flush();
        std::vector<CaptureRecord> decoded;
        EXPECT_EQ(shortWay.records.size(), generalWay.records.size());
        for (std::size_t i = 0; i < generalWay.records.size(); ++i) {
            if (i < shortWay.records.size() && shortWay.records[i] != generalWay.records[i]) {
                ADD_FAILURE() << "record " << i << " differs";
                break;
            }
            CaptureRecord record;
            EXPECT_GT(CaptureRecord::Decode(generalWay.records[i], record), 0);
            decoded.push_back(record);
        }
        return decoded;
    }
};

// The capture program's short way for a bulk transfer's super-packets must send exactly the
// records the general way sends. Frames of a few flows in long runs, each attribute that the
// short way tests changed now and then: the header lengths, the protocol, the ports, the
// reserved bits, the cut of the capture, the segmentation, the device, the second, lengths
// whose last segment is too short to be counted by totals; plain acknowledgements between.
TEST(FrameRecorder, SendsExactlyWhatTheRecordOfEachFrameSends) {
    std::mt19937 random(20261216);
    const auto pick = [&](std::uint32_t below) {
        return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
    };
    BothWays ways;

    struct Flow {
        std::uint32_t ihl = 20;
        std::uint32_t tcpHeader = 32;
        std::uint8_t protocol = 6;
        std::uint8_t port = 1;
        std::uint8_t offsetByte = 0x80;
        std::uint8_t flags = 0x10;
        std::uint32_t cut = 0;
        std::uint8_t gsoType = 1;
        std::uint16_t gsoSize = 1448;
        std::int32_t ifindex = 3;
        std::uint8_t packetType = 0;
        std::uint32_t second = 100;
        std::uint8_t peer = 2;
    } flow;
    std::uint32_t frames = 0;
    for (int i = 0; i < 40000; ++i) {
        // Now and then one attribute changes; an odd flow mostly returns to the usual one first.
        const std::uint32_t change = pick(4000);
        if (change < 12 && pick(2) == 0) {
            const std::uint32_t second = flow.second;
            flow = Flow{};
            flow.second = second;
        }
        switch (change) {
        case 0:
            flow.ihl = pick(2) == 0 ? 20 : 24;
            break;
        case 1:
            flow.tcpHeader = pick(3) == 0 ? 20 : 32;
            break;
        case 2:
            flow.protocol = pick(4) == 0 ? 17 : 6;
            break;
        case 3:
            flow.port = static_cast<std::uint8_t>(1 + pick(3));
            break;
        case 4:
            flow.offsetByte = pick(3) == 0 ? 0x81 : 0x80;
            break;
        case 5:
            flow.flags = pick(3) == 0 ? 0xd0 : (pick(2) == 0 ? 0x18 : 0x10);
            break;
        case 6:
            flow.cut = pick(3) == 0 ? pick(30) : 0;
            break;
        case 7:
            flow.gsoType = std::array<std::uint8_t, 7>{1, 1, 1, 0x81, 0, 3, 4}[pick(7)];
            break;
        case 8:
            flow.gsoSize = std::array<std::uint16_t, 6>{1448, 1448, 1448, 0, 8, 600}[pick(6)];
            break;
        case 9:
            flow.ifindex = pick(4) == 0 ? 4 : 3;
            break;
        case 10:
            flow.packetType = pick(4) == 0 ? 4 : 0;
            break;
        case 11:
            flow.peer = static_cast<std::uint8_t>(2 + pick(2));
            break;
        default:
            break;
        }
        switch (pick(5000)) {
        case 0:
            ++flow.second;
            break;
        case 1: // a hand-over: both send all they gathered
            ways.Flush();
            break;
        default:
            break;
        }
        const bool acknowledgement = pick(8) == 0;
        // A rare frame of its own: the same length of headers in another layout (IPv4
        // options, a shorter TCP header), a TCP header length below the least, another device.
        std::uint32_t ihl = flow.ihl;
        std::uint32_t tcpHeader = flow.tcpHeader;
        std::uint32_t dataOffset = flow.tcpHeader / 4;
        std::int32_t ifindex = flow.ifindex;
        switch (pick(600)) {
        case 0:
            ihl += 4;
            tcpHeader -= 4;
            dataOffset -= 1;
            break;
        case 1:
            dataOffset = pick(5);
            break;
        case 2:
            ifindex = 5;
            break;
        default:
            break;
        }
        Bytes head(ihl + tcpHeader, 0);
        head[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
        head[4] = static_cast<std::uint8_t>(i); // identifiers and checksums change every frame
        head[9] = flow.protocol;
        head[10] = static_cast<std::uint8_t>(i * 7);
        const std::array<std::uint8_t, 8> addresses{10, 0, 0, flow.peer, 10, 0, 0, 1};
        std::copy(addresses.begin(), addresses.end(), head.begin() + 12);
        head[ihl + 1] = acknowledgement ? 80 : flow.port;
        head[ihl + 3] = acknowledgement ? flow.port : 80;
        head[ihl + 7] = static_cast<std::uint8_t>(i); // the sequence number
        head[ihl + 12] = static_cast<std::uint8_t>(dataOffset << 4 | (flow.offsetByte & 0x0f));
        head[ihl + 13] = flow.flags;
        head.resize(head.size() - std::min<std::size_t>(flow.cut, head.size() - 1));

        CaptureSocket::Frame frame;
        frame.head = head;
        frame.ifindex = ifindex;
        frame.packetType = acknowledgement ? 4 : flow.packetType;
        frame.second = flow.second;
        const std::uint32_t headers = ihl + tcpHeader;
        if (acknowledgement) {
            frame.length = headers;
        } else {
            frame.gsoType = flow.gsoType;
            frame.gsoSize = flow.gsoSize;
            // Mostly whole transfers' super-packets; now and then one of a segment or a few, or
            // none, or one far too long.
            std::uint32_t payload = 1000 + pick(64000);
            if (pick(300) == 0) {
                payload = pick(3 * flow.gsoSize + 3);
            } else if (pick(300) == 0) {
                payload = 2100000; // more than a record's totals may hold per frame
            }
            frame.length = headers + payload;
        }
        ways.Add(frame);
        ++frames;
    }
    // Most frames went by totals, in runs long enough to fill records.
    std::uint32_t byTotals = 0;
    bool full = false;
    for (const CaptureRecord& record : ways.ExpectSameRecords()) {
        if (record.byTotals) {
            byTotals += record.repeat;
            full = full || record.repeat == CaptureRecord::kMaxRepeat;
        }
    }
    EXPECT_GT(byTotals, frames / 2);
    EXPECT_TRUE(full);
}

// A super-packet that says it is a later fragment has no ports (the cut zeroes bytes 20..23),
// so it never joins a transfer's record by totals whose captured bytes 20..23 it repeats.
TEST(FrameRecorder, LaterFragmentNeverJoinsARecordByTotals) {
    BothWays ways;
    Bytes head(40, 0);
    head[0] = 0x45;
    head[9] = 6;
    const std::array<std::uint8_t, 12> flow{10, 0, 0, 2, 10, 0, 0, 1, 0, 80, 0xc0, 0x01};
    std::copy(flow.begin(), flow.end(), head.begin() + 12);
    head[32] = 0x50;
    head[33] = 0x10;
    Bytes fragment = head;
    fragment[7] = 0xb2;
    for (const Bytes* bytes : {&head, &fragment}) {
        CaptureSocket::Frame frame;
        frame.head = *bytes;
        frame.length = 40 + 5000;
        frame.gsoType = 1;
        frame.gsoSize = 1448;
        frame.ifindex = 3;
        frame.second = 100;
        ways.Add(frame);
    }
    const std::vector<CaptureRecord> records = ways.ExpectSameRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].byTotals);
    EXPECT_EQ(records[1].bytes[20], 0);
}

// The short way for single datagrams (no GSO) must send exactly the records the general way
// sends too. Frames of a few kinds in runs, and blocks of a flood alone. Every frame
// changes the bytes the cut zeroes (identifiers, checksums, the flow label), and many a byte
// behind the addresses (sequence numbers, payload, a later fragment's "ports", bytes 32..33
// that a UDP or ICMP datagram's cut answers the layout test in, a TCP header's reserved bits),
// so that frames of a kind account alike though their bytes differ, or fail to by one byte
// compared as captured or as cut. Kinds: IPv4 UDP, TCP, ICMP and GRE, with options, first and
// later fragments, captures cut short (to 33 bytes among others); IPv6 UDP, TCP and ICMPv6,
// behind extension headers and fragment headers, ESP; heads of no version; GSO fields with and
// without segments; devices, packet types, lengths and seconds that change, and seconds that
// end.
TEST(FrameRecorder, SendsExactlyWhatTheRecordOfEachSingleDatagramSends) {
    std::mt19937 random(20260522);
    const auto pick = [&](std::uint32_t below) {
        return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
    };
    // Values that often leave the TCP reserved bits clear and often not.
    const std::array<std::uint8_t, 5> alphabet{0x00, 0x00, 0x01, 0x40, 0xaa};
    const auto fill = [&](Bytes& bytes, std::size_t from) {
        for (std::size_t i = from; i < bytes.size(); ++i) {
            bytes[i] = alphabet[pick(alphabet.size())];
        }
    };
    struct Kind {
        Bytes head;
        std::uint32_t length = 0;
        std::uint8_t gsoType = 0;
        std::uint16_t gsoSize = 0;
        std::int32_t ifindex = 2;
        std::uint8_t packetType = 0;
    };
    const auto ipv4 = [&] {
        const std::size_t ihl = pick(4) == 0 ? 24 + 4 * pick(10) : 20;
        const std::uint8_t protocol = std::array<std::uint8_t, 6>{17, 17, 6, 6, 1, 47}[pick(6)];
        std::size_t transport = 8 + pick(4) * 4;
        std::uint8_t dataOffset = 0;
        if (protocol == 6) {
            dataOffset = static_cast<std::uint8_t>(pick(8) == 0 ? pick(5) : 5 + pick(4) * 3);
            transport = std::max<std::size_t>(dataOffset * 4u, 20);
        }
        Bytes b(ihl + transport + pick(3) * 12);
        fill(b, 20);
        b[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
        b[8] = 64;
        b[9] = protocol;
        switch (pick(6)) {
        case 0: // a later fragment
            b[7] = static_cast<std::uint8_t>(1 + pick(200));
            break;
        case 1: // the first fragment
            b[6] = 0x20;
            break;
        default:
            break;
        }
        const std::array<std::uint8_t, 8> addresses{
            10, 0, 0, 1, 10, 0, 0, static_cast<std::uint8_t>(2 + pick(2))};
        std::copy(addresses.begin(), addresses.end(), b.begin() + 12);
        b[21] = static_cast<std::uint8_t>(pick(3));
        b[23] = 53;
        if (protocol == 6) {
            b[ihl + 12] =
                static_cast<std::uint8_t>(dataOffset << 4 | (pick(4) == 0 ? pick(16) : 0));
            b[ihl + 13] = std::array<std::uint8_t, 5>{0x10, 0x18, 0x02, 0xd0, 0x50}[pick(5)];
        }
        return b;
    };
    const auto ipv6 = [&] {
        Bytes b(40);
        fill(b, 0);
        b[0] = static_cast<std::uint8_t>(0x60 | pick(2));
        b[4] = 0;
        b[5] = 32;
        std::fill(b.begin() + 8, b.begin() + 40, std::uint8_t{0});
        b[8] = b[24] = 0xfd;
        b[23] = 1;
        b[39] = static_cast<std::uint8_t>(2 + pick(2));
        std::size_t next = 6; // where the next header's number goes
        for (std::uint32_t extensions = pick(2) == 0 ? 0 : 1 + pick(3); extensions > 0;
             --extensions) {
            b[next] = std::array<std::uint8_t, 8>{0, 43, 60, 44, 44, 51, 50, 59}[pick(8)];
            const std::size_t at = b.size();
            b.resize(at + 8);
            fill(b, at);
            b[at + 1] = 0; // 8 bytes long, an authentication header's too
            if (b[next] == 44) {
                b[at + 2] = 0;
                b[at + 3] = pick(2) == 0 ? 0 : 0x08; // a first or a later fragment
            }
            next = at;
        }
        b[next] = std::array<std::uint8_t, 5>{17, 6, 58, 136, 253}[pick(5)];
        const std::size_t at = b.size();
        b.resize(at + 8 + pick(4) * 12);
        fill(b, at);
        b[at + 1] = static_cast<std::uint8_t>(pick(3));
        if (b[next] == 6 && b.size() > at + 12) {
            b[at + 12] = static_cast<std::uint8_t>((5 + pick(3)) << 4);
        }
        return b;
    };
    const auto makeKind = [&] {
        Kind kind;
        const std::uint32_t shape = pick(10);
        if (shape < 5) {
            kind.head = ipv4();
        } else if (shape < 8) {
            kind.head = ipv6();
        } else {
            kind.head.resize(pick(50));
            fill(kind.head, 0);
            if (!kind.head.empty()) {
                kind.head[0] =
                    std::array<std::uint8_t, 6>{0x00, 0x55, 0x46, 0x4f, 0x45, 0x60}[pick(6)];
            }
        }
        if (pick(3) == 0) { // a capture cut short
            kind.head.resize(pick(4) == 0 ? 33
                                          : pick(static_cast<std::uint32_t>(kind.head.size()) + 1));
        }
        kind.length = static_cast<std::uint32_t>(kind.head.size()) + pick(3) * 100;
        if (pick(6) == 0) {
            kind.gsoType = std::array<std::uint8_t, 7>{1, 3, 4, 5, 0x81, 0x80, 0}[pick(7)];
            kind.gsoSize = std::array<std::uint16_t, 4>{0, 0, 8, 1448}[pick(4)];
            kind.length += pick(20000);
        }
        kind.ifindex = static_cast<std::int32_t>(2 + pick(2));
        kind.packetType = pick(4) == 0 ? 4 : 0;
        return kind;
    };

    // Kind 0 is a flood of one sender's datagrams.
    Kind flood;
    flood.head = Head4(false, 9001);
    flood.head.resize(46);
    flood.length = 46;
    std::vector<Kind> kinds{flood};
    for (int i = 0; i < 5; ++i) {
        kinds.push_back(makeKind());
    }
    BothWays ways;
    std::size_t current = 0;
    std::uint32_t second = 1000;
    std::uint32_t frames = 0;
    for (int i = 0; i < 120000; ++i) {
        // Blocks of all kinds in runs, with every change; between them blocks of the flood
        // alone, long enough to fill records (the coalescer sends the oldest kind on first,
        // however lately it was joined).
        const bool mixed = (i / 4000) % 3 != 0;
        const auto now = [&](std::uint32_t oneIn) { return mixed && pick(oneIn) == 0; };
        if (!mixed) {
            current = 0;
        } else if (pick(10) == 0) {
            current = pick(static_cast<std::uint32_t>(kinds.size()));
        }
        if (now(400)) {
            kinds[1 + pick(static_cast<std::uint32_t>(kinds.size() - 1))] = makeKind();
        }
        switch (mixed ? pick(5000) : 4) {
        case 0:
            ++second;
            break;
        case 1:
            ways.Flush();
            break;
        default:
            break;
        }
        const Kind& kind = kinds[current];
        Bytes head = kind.head;
        if (head.size() >= 12 && head[0] >> 4 != 6) {
            head[4] = static_cast<std::uint8_t>(i);
            head[5] = static_cast<std::uint8_t>(pick(256));
            head[10] = static_cast<std::uint8_t>(i * 7);
            head[11] = static_cast<std::uint8_t>(pick(256));
        } else if (head.size() >= 4) {
            head[1] = static_cast<std::uint8_t>((head[1] & 0xf0) | pick(16));
            head[2] = static_cast<std::uint8_t>(pick(256));
            head[3] = static_cast<std::uint8_t>(i);
        }
        // Behind the addresses (and an IPv4 datagram's "ports").
        const std::size_t behind = !head.empty() && head[0] >> 4 == 6 ? 40 : 24;
        if (head.size() > behind && pick(3) == 0) {
            head[behind + pick(static_cast<std::uint32_t>(head.size() - behind))] =
                alphabet[pick(5)];
        }
        if (head.size() > 23 && now(20)) {
            head[20 + pick(4)] = alphabet[pick(5)];
        }
        if (!head.empty() && now(50)) {
            head[pick(static_cast<std::uint32_t>(head.size()))] =
                static_cast<std::uint8_t>(pick(256));
        }
        CaptureSocket::Frame frame;
        frame.head = head;
        frame.length = kind.length + (now(200) ? 1 : 0);
        frame.gsoType = kind.gsoType;
        frame.gsoSize = kind.gsoSize;
        frame.ifindex = now(200) ? 7 : kind.ifindex;
        frame.packetType = now(200) ? 3 : kind.packetType;
        frame.second = second;
        ways.Add(frame);
        ++frames;
    }
    // The flood's records were filled, and frames of both families were gathered.
    std::uint32_t sent = 0;
    bool full = false;
    std::array<std::uint32_t, 2> gathered{};
    for (const CaptureRecord& record : ways.ExpectSameRecords()) {
        sent += record.repeat;
        full = full || record.repeat == CaptureRecord::kMaxRepeat;
        if (record.repeat > 1) {
            ++gathered[record.family == CaptureRecord::kFamilyIpv6 ? 1 : 0];
        }
    }
    EXPECT_EQ(sent, frames);
    EXPECT_TRUE(full);
    EXPECT_GT(gathered[0], 100u);
    EXPECT_GT(gathered[1], 100u);
}

} // namespace
