#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaptureRecord.h"
#include "CaptureSocket.h"
#include "FrameRecorder.h"
#include "RecordCoalescer.h"
#include "RecordHeads.h"

namespace {

using namespace record_heads;

// What a coalescer sent on: per kind (the source port of the frame), the frames its records
// stand for, and every record in the order it left.
struct Sent {
    std::map<std::uint16_t, std::uint32_t> frames;
    std::vector<std::uint16_t> order;
    std::vector<std::uint16_t> repeats;
    static void Take(void* context, const CaptureRecord& record) {
        auto& sent = *static_cast<Sent*>(context);
        const std::uint16_t port =
            static_cast<std::uint16_t>(record.bytes[20] << 8 | record.bytes[21]);
        sent.frames[port] += record.repeat;
        sent.order.push_back(port);
        sent.repeats.push_back(record.repeat);
    }
};

TEST(RecordCoalescer, GathersEachKindOfABlockAndLosesNoFrame) {
    Sent sent;
    RecordCoalescer coalescer(&Sent::Take, &sent);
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

// Kind `port` arriving in `second`.
CaptureRecord At(const Bytes& head, std::uint32_t second) {
    CaptureRecord record = Frame(head);
    record.second = second;
    return record;
}

TEST(RecordCoalescer, FlushThroughSendsTheSecondsThatEndedAndKeepsTheRest) {
    Sent sent;
    RecordCoalescer coalescer(&Sent::Take, &sent);
    // Seconds around the turn of the 32-bit counter: 0xffffffff comes before 0 and 1.
    constexpr std::uint32_t kLast = 0xffffffffu;
    const Bytes one = Head4(false, 1);
    const Bytes two = Head4(false, 2);
    const Bytes three = Head4(false, 3);
    const Bytes four = Head4(false, 4);
    coalescer.Add(At(one, kLast));
    coalescer.Add(At(two, 0));
    coalescer.Add(At(one, 0)); // the same kind in the next second is a record of its own
    coalescer.Add(At(three, 1));
    coalescer.Add(At(four, 7)); // far ahead of any flush below: the clock was set back
    coalescer.Add(At(two, 0));
    coalescer.FlushThrough(kLast);
    EXPECT_EQ(sent.order, (std::vector<std::uint16_t>{1, 4}));
    EXPECT_TRUE(coalescer.Holding());

    // The kept records go on gathering in their order; the next second's flush takes second 0.
    sent = Sent{};
    coalescer.Add(At(one, 0));
    coalescer.Add(At(three, 1));
    coalescer.FlushThrough(0);
    EXPECT_EQ(sent.order, (std::vector<std::uint16_t>{2, 1}));
    EXPECT_EQ(sent.repeats, (std::vector<std::uint16_t>{2, 2}));
    sent = Sent{};
    coalescer.FlushThrough(1);
    EXPECT_EQ(sent.order, (std::vector<std::uint16_t>{3}));
    EXPECT_EQ(sent.repeats, (std::vector<std::uint16_t>{2}));
    EXPECT_FALSE(coalescer.Holding());

    // All slots in use with their oldest in the middle: the kept ones keep their bytes.
    sent = Sent{};
    for (std::uint16_t port = 20; port < 20 + RecordCoalescer::kSlots + 2; ++port) {
        coalescer.Add(At(Head4(false, port), port % 2 == 0 ? 5 : 6));
    }
    EXPECT_EQ(sent.order, (std::vector<std::uint16_t>{20, 21}));
    coalescer.FlushThrough(5);
    coalescer.Add(At(Head4(false, 23), 6)); // joins its kept record
    coalescer.Flush();
    std::vector<std::uint16_t> even;
    std::vector<std::uint16_t> odd;
    for (std::size_t i = 2; i < sent.order.size(); ++i) {
        (sent.order[i] % 2 == 0 ? even : odd).push_back(sent.order[i]);
    }
    EXPECT_EQ(even, (std::vector<std::uint16_t>{22, 24, 26, 28}));
    EXPECT_EQ(odd, (std::vector<std::uint16_t>{23, 25, 27, 29}));
    EXPECT_EQ(sent.order.size(), 10u);
    EXPECT_EQ(sent.frames[23], 2u);
}

// Every record a coalescer sent, in stream form with its second.
struct Stream {
    std::vector<Bytes> records;
    static void Take(void* context, const CaptureRecord& record) {
        Bytes encoded(CaptureRecord::kMaxSize + 4, 0);
        encoded.resize(record.Encode(encoded));
        encoded.push_back(static_cast<std::uint8_t>(record.second));
        static_cast<Stream*>(context)->records.push_back(std::move(encoded));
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
    Stream shortWay;
    Stream generalWay;
    RecordCoalescer viaRecorder(&Stream::Take, &shortWay);
    FrameRecorder recorder(viaRecorder);
    RecordCoalescer reference(&Stream::Take, &generalWay);
    FrameRecorder::Scratch scratch{};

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
        case 1: // a second that ended: both send what is due
            viaRecorder.FlushThrough(flow.second - 1);
            reference.FlushThrough(flow.second - 1);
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
        recorder.Add(frame);
        reference.Add(FrameRecorder::Record(frame, scratch));
        ++frames;
    }
    viaRecorder.Flush();
    reference.Flush();
    ASSERT_EQ(shortWay.records.size(), generalWay.records.size());
    for (std::size_t i = 0; i < generalWay.records.size(); ++i) {
        ASSERT_EQ(shortWay.records[i], generalWay.records[i]) << "record " << i;
    }
    // Most frames went by totals, in runs long enough to fill records.
    std::uint32_t byTotals = 0;
    bool full = false;
    for (const Bytes& encoded : generalWay.records) {
        CaptureRecord record;
        ASSERT_GT(CaptureRecord::Decode(encoded, record), 0);
        if (record.byTotals) {
            byTotals += record.repeat;
            full = full || record.repeat == CaptureRecord::kMaxRepeat;
        }
    }
    EXPECT_GT(byTotals, frames / 2);
    EXPECT_TRUE(full);
}

} // namespace
