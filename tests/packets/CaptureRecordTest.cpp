/*
 * Checks the byte form of CaptureRecord and the rule for which frames may be accounted together.
 * Encode writes a record into a stream, and Decode answers with the bytes it took, 0 when the
 * record has not fully arrived, or -1 when the stream is corrupt. The corruption checks start from
 * a stream that Encode wrote and change one field or byte, so a refusal comes from that change.
 * They address bytes by fixed offsets, which must follow any change of the layout. AccountAlike is
 * tested on pairs of frames built from packet heads.
 */
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packets/CaptureRecord.h"
#include "tests/support/RecordHeads.h"

namespace {

using namespace record_heads;

TEST(CaptureRecord, RoundTripsEveryFieldAndRefusesImpossibleRepeats) {
    const Bytes head = Head4(true, 4000);
    CaptureRecord record = Frame(head, 65226);
    // 45 segments of 1,448 bytes make 65,160, which leaves 66 of the 65,226 bytes for headers.
    record.datagrams = 45;
    record.gsoSize = 1448;
    record.gsoType = 1;
    record.packetType = 4;
    record.repeat = CaptureRecord::kMaxRepeat;
    record.second = 0xfedcba98; // the windows' process books and shows frames by it
    std::array<std::uint8_t, CaptureRecord::kMaxSize> stream{};
    const std::size_t size = record.Encode(stream);
    ASSERT_EQ(size, record.EncodedSize());

    CaptureRecord read;
    // The span ends where the record does, so the result shows that Decode takes exactly the bytes
    // Encode wrote.
    ASSERT_EQ(CaptureRecord::Decode(std::span(stream).first(size), read),
              static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(read.length, 65226u);
    EXPECT_EQ(read.datagrams, 45);
    EXPECT_EQ(read.gsoSize, 1448);
    EXPECT_EQ(read.repeat, CaptureRecord::kMaxRepeat);
    EXPECT_EQ(read.second, 0xfedcba98u);
    EXPECT_EQ(Bytes(read.bytes.begin(), read.bytes.end()), head);
    // One byte short is not corruption: 0 tells the reader to wait for more and try again from the
    // same place.
    EXPECT_EQ(CaptureRecord::Decode(std::span(stream).first(size - 1), read), 0);

    // The repeat count lies in bytes 20 and 21, low byte first. Both ends of the range are tried:
    // 0 would stand for no frame at all, and kMaxRepeat + 1 is the first value too large.
    for (const std::uint16_t repeat : {0, CaptureRecord::kMaxRepeat + 1, 0xffff}) {
        std::array<std::uint8_t, CaptureRecord::kMaxSize> bad = stream;
        bad[20] = static_cast<std::uint8_t>(repeat);
        bad[21] = static_cast<std::uint8_t>(repeat >> 8);
        EXPECT_EQ(CaptureRecord::Decode(std::span(bad).first(size), read), -1) << repeat;
    }

    // By totals: the totals travel; an unknown flag, totals on IPv6, fewer datagrams than
    // frames or totals without the flag are a corrupt stream.
    record.byTotals = true;
    record.wireBytes = 1500u * 45 * CaptureRecord::kMaxRepeat;
    // 45 datagrams in each of 1,024 frames make 46,080, or 0xb400. Stored low byte first from byte
    // 28, its only byte that is not 0 is byte 29, which is why clearing that one below leaves no
    // datagrams.
    record.wireDatagrams = 45u * CaptureRecord::kMaxRepeat;
    // The same size as before: the totals have their place in each record, and are 0 when the flag
    // is not set.
    ASSERT_EQ(record.Encode(stream), size);
    ASSERT_EQ(CaptureRecord::Decode(std::span(stream).first(size), read),
              static_cast<std::ptrdiff_t>(size));
    EXPECT_TRUE(read.byTotals);
    EXPECT_EQ(read.wireBytes, record.wireBytes);
    EXPECT_EQ(read.wireDatagrams, record.wireDatagrams);
    // Works on a copy, so each change is tried alone against the valid stream.
    const auto corrupt = [&](std::size_t at, std::uint8_t value) {
        std::array<std::uint8_t, CaptureRecord::kMaxSize> bad = stream;
        bad[at] = value;
        return CaptureRecord::Decode(std::span(bad).first(size), read);
    };
    EXPECT_EQ(corrupt(19, 0x03), -1);                      // unknown flag
    EXPECT_EQ(corrupt(3, CaptureRecord::kFamilyIpv6), -1); // totals of IPv6
    EXPECT_EQ(corrupt(29, 0), -1);                         // 1,024 frames, 0 datagrams
    EXPECT_EQ(corrupt(19, 0), -1);                         // totals without their flag
}

// The reader accepts only what Encode writes, so that every record read stands for exactly
// the bytes that carried it: a size that is not the record's own, or bytes Encode leaves 0
// that are not, make the stream corrupt.
TEST(CaptureRecord, RefusesAnyRecordEncodeCannotWrite) {
    Bytes head = Head4(false, 4000);
    head.resize(30); // 36 + 30: two bytes of padding
    const CaptureRecord record = Frame(head);
    // Eight bytes more than the largest record, and the whole array is passed to Decode below. A
    // record claiming 72 bytes then has them all, so it must be refused with -1 and cannot pass
    // for one still arriving with 0.
    std::array<std::uint8_t, CaptureRecord::kMaxSize + 8> stream{};
    const std::size_t size = record.Encode(stream);
    ASSERT_EQ(size, 68u);
    CaptureRecord read;
    ASSERT_EQ(CaptureRecord::Decode(std::span(stream).first(size), read), 68);

    struct Change {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // The size is in byte 0 and stays below 256, so one byte changes it. With 30 bytes of head
    // only 68 fits: 72 is a multiple of 4 but too long, 66 lacks the padding, and 64 has room for
    // just 28 bytes of head.
    for (const Change& change :
         {Change{"size 4 longer", 0, 72}, Change{"size not padded", 0, 66},
          Change{"size of a shorter record", 0, 64}, Change{"reserved", 22, 1},
          Change{"reserved high", 23, 0x80}, Change{"padding", 66, 1},
          Change{"last padding", 67, 0xff}, Change{"wire bytes without totals", 24, 1},
          Change{"wire datagrams without totals", 31, 1}}) {
        std::array<std::uint8_t, CaptureRecord::kMaxSize + 8> bad = stream;
        bad[change.at] = change.value;
        EXPECT_EQ(CaptureRecord::Decode(bad, read), -1) << change.what;
    }
}

// One frame to compare with a group's base: `other` is its packet head, and `change`, when given,
// alters fields of the record that the head does not hold.
struct AlikeCase {
    std::string name;
    Bytes other;
    bool alike;
    void (*change)(CaptureRecord&) = nullptr;
};

// `bytes` with the byte at `at` changed.
Bytes Flipped(Bytes bytes, std::size_t at) {
    // at() throws when a head is shorter than the offset, so a wrong offset fails the test instead
    // of writing past the end. Flipping a bit gives a different byte whatever was there.
    bytes.at(at) ^= 0x01;
    return bytes;
}

// Frames are alike when one record with a repeat count could stand for both. What differs from
// packet to packet, such as identifier, checksum or sequence number, may vary; addresses, ports,
// protocol, device and second may not.
TEST(CaptureRecord, AccountAlikeOnlyWhereNoCountCanDiffer) {
    const Bytes udp = Head4(false, 4000);
    const Bytes tcp = Head4(true, 4000);
    const Bytes udp6 = Head6(4000);
    struct Group {
        Bytes base;
        std::vector<AlikeCase> cases;
        bool byTotals = false; // the base frame is sent by totals
    };
    // Offsets count from the start of the IP header: 12 is the first byte of the IPv4 source
    // address and 19 the last of the destination. Behind a 20-byte IP header, 33 is the byte of
    // TCP flags.
    const std::vector<Group> table = {
        {udp,
         {
             {"another identifier and checksum", Head4(false, 4000, 9), true},
             {"another port", Head4(false, 4001), false},
             {"another source address", Flipped(udp, 12), false},
             {"another destination address", Flipped(udp, 19), false},
             {"another header length", Flipped(udp, 0), false},
             {"TCP with the same ports", Head4(true, 4000), false},
             {"another length", udp, false, [](CaptureRecord& r) { r.length = 61; }},
             {"another device", udp, false, [](CaptureRecord& r) { r.ifindex = 4; }},
             {"another second of arrival", udp, false, [](CaptureRecord& r) { r.second = 1; }},
             {"received as broadcast", udp, false, [](CaptureRecord& r) { r.packetType = 1; }},
             {"a status record", udp, false,
              [](CaptureRecord& r) { r.kind = CaptureRecord::Kind::Status; }},
         }},
        {tcp,
         {
             {"another sequence number", Head4(true, 4000, 2, 99), true},
             {"another TCP header length", Flipped(tcp, 32), false},
             {"other TCP flags", Flipped(tcp, 33), false},
             {"another segment size", tcp, false, [](CaptureRecord& r) { r.gsoSize = 1000; }},
             {"another number of segments", tcp, false, [](CaptureRecord& r) { r.datagrams = 2; }},
             {"one of two by totals", tcp, false, [](CaptureRecord& r) { r.byTotals = true; }},
         }},
        {tcp,
         {
             // Both by totals: lengths and segmentation free.
             {"by totals, another length", tcp, true,
              [](CaptureRecord& r) {
                  // Set on this frame as well, since a pair with only one by totals is never
                  // alike. Length, segment size and datagrams may then all differ, because the
                  // totals carry the sums.
                  r.byTotals = true;
                  r.length = 9000;
                  r.gsoSize = 1000;
                  r.datagrams = 9;
              }},
             {"by totals, other TCP flags", Flipped(tcp, 33), true,
              [](CaptureRecord& r) { r.byTotals = true; }},
             {"by totals, another port", Head4(true, 4001), false,
              [](CaptureRecord& r) { r.byTotals = true; }},
             {"by totals, another device", tcp, false,
              [](CaptureRecord& r) {
                  // Totals free only the sizes: with the flag equal on both sides, the device
                  // alone keeps these two apart.
                  r.byTotals = true;
                  r.ifindex = 4;
              }},
         },
         true},
        {udp6,
         {
             {"another UDP checksum", Head6(4000, 5), true},
             {"another port", Head6(4001), false},
             {"IPv4 with the same length", udp, false},
         }},
    };
    for (const Group& group : table) {
        CaptureRecord a = Frame(group.base);
        // Frame knows nothing of the group, so the flag is set on the base here and on the other
        // frame by its own `change`.
        a.byTotals = group.byTotals;
        for (const AlikeCase& test : group.cases) {
            CaptureRecord b = Frame(test.other);
            if (test.change != nullptr) {
                // Runs after Frame has filled the record, so the changed field is not overwritten.
                test.change(b);
            }
            EXPECT_EQ(CaptureRecord::AccountAlike(a, b), test.alike) << test.name;
            // Asked both ways round: the answer must not depend on which frame came first.
            EXPECT_EQ(CaptureRecord::AccountAlike(b, a), test.alike) << test.name;
        }
    }
}

} // namespace
