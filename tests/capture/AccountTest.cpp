#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/AddressMonitor.h"
#include "capture/ProfileAccounting.h"
#include "capture/RateMeter.h"
#include "capturer/RecordCoalescer.h"
#include "packets/CaptureRecord.h"
#include "packets/RealTime.h"
#include "packets/WireSegments.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/capture/TestPackets.h"

namespace {

constexpr const char* kHostAddress = "192.0.2.2";

// kHostAddress in host order, as the address view lists the host's addresses.
std::uint32_t HostBits() {
    in_addr host{};
    inet_pton(AF_INET, kHostAddress, &host);
    return ntohl(host.s_addr);
}
constexpr const char* kFarAddress = "192.0.2.1";

struct Totals {
    double down = 0.0;
    double up = 0.0;
};

Totals DayTotals(const Profile& profile) {
    Totals totals;
    for (const YearHistory& year : profile.years) {
        for (const auto& month : year.cells) {
            for (const YearHistory::Cell& cell : month) {
                totals.down += cell.down;
                totals.up += cell.up;
            }
        }
    }
    return totals;
}

// Matches every packet longer than 28 bytes, as the built-in "Default" profile does.
Profile MatchEverything(const std::string& name, const std::string& ip) {
    Profile profile;
    profile.SetName(name);
    profile.SetIp(ip);
    profile.AddIpFilter("*.*.*.*", true);
    profile.AddPortFilter(true, 0);
    return profile;
}

// The owners of a datagram that only the host's address holds.
const std::vector<std::uint32_t> kHostOnly{HostBits()};

class AccountTest : public ::testing::Test {
  protected:
    void Add(Profile profile) { store.profiles.push_back(std::move(profile)); }
    // One plain frame of `length` bytes whose captured bytes are `bytes`, accounted as the
    // capture accounts a datagram of the host addresses `owners`.
    void Account(const std::vector<std::uint8_t>& bytes, std::uint32_t length,
                 const std::vector<std::uint32_t>& owners = kHostOnly) {
        accounting.AccountSegments(WireSegments(bytes, length, WireSegments::kGsoNone, 0), owners);
    }
    void Account(const std::vector<std::uint8_t>& bytes,
                 const std::vector<std::uint32_t>& owners = kHostOnly) {
        Account(bytes, static_cast<std::uint32_t>(bytes.size()), owners);
    }

    ProfileStore store;
    RateMeter meter;
    ProfileAccounting accounting{&store, meter};
};

// One packet of a given shape, accounted for the selected "Default" profile of the host.
struct OverheadCase {
    const char* name;
    TestPacket packet;
    std::uint32_t length; // the frame's length
    float bytes;          // expected in the counters and the day totals (0: nothing counted)
    float overhead;
    bool isDown;
    // A payload byte set after building (UDP payload where the TCP reserved bits fall).
    int patchAt = -1;
    std::uint8_t patchValue = 0;
};

std::ostream& operator<<(std::ostream& out, const OverheadCase& c) {
    return out << c.name;
}

TestPacket Tcp(std::size_t length, bool toHost = true) {
    TestPacket packet;
    packet.source = toHost ? kFarAddress : kHostAddress;
    packet.destination = toHost ? kHostAddress : kFarAddress;
    packet.sourcePort = 80;
    packet.destinationPort = 40000;
    packet.length = length;
    return packet;
}

TestPacket Udp(std::size_t length) {
    TestPacket packet = Tcp(length);
    packet.protocol = 17;
    return packet;
}

TestPacket WithReserved(TestPacket packet, std::uint8_t offsetByte, std::uint8_t flagsByte) {
    packet.tcpOffsetByte = offsetByte;
    packet.tcpFlagsByte = flagsByte;
    return packet;
}

class AccountOverheadTest : public AccountTest,
                            public ::testing::WithParamInterface<OverheadCase> {};

TEST_P(AccountOverheadTest, CountsLengthAndAssumedHeaders) {
    const OverheadCase& c = GetParam();
    Add(MatchEverything("Default", kHostAddress));
    auto bytes = c.packet.Bytes();
    if (c.patchAt >= 0) {
        bytes.at(static_cast<std::size_t>(c.patchAt)) = c.patchValue;
    }
    Account(bytes, c.length);

    const float down = c.isDown ? c.bytes : 0.0f;
    const float up = c.isDown ? 0.0f : c.bytes;
    EXPECT_EQ(meter.Pending().downBytes, down);
    EXPECT_EQ(meter.Pending().upBytes, up);
    EXPECT_EQ(meter.Pending().downOverhead, c.bytes > 0 && c.isDown ? c.overhead : 0.0f);
    EXPECT_EQ(meter.Pending().upOverhead, c.bytes > 0 && !c.isDown ? c.overhead : 0.0f);
    const Totals totals = DayTotals(store.profiles[0]);
    EXPECT_EQ(totals.down, down);
    EXPECT_EQ(totals.up, up);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, AccountOverheadTest,
    ::testing::Values(
        OverheadCase{"empty_frame", Tcp(60), 0, 0, 0, true},
        OverheadCase{"ip_header_only", Tcp(20), 20, 0, 0, true},
        OverheadCase{"bare_udp_28", Udp(28), 28, 0, 0, true},
        OverheadCase{"udp_29", Udp(29), 29, 29, 28, true},
        OverheadCase{"tcp_40", Tcp(40), 40, 40, 28, true},
        OverheadCase{"tcp_41", Tcp(41), 41, 41, 40, true},
        OverheadCase{"tcp_1500", Tcp(1500), 1500, 1500, 40, true},
        OverheadCase{"tcp_upload", Tcp(60, false), 60, 60, 40, false},
        OverheadCase{"reserved_low_nibble", WithReserved(Tcp(60), 0x51, 0x10), 60, 60, 28, true},
        OverheadCase{"reserved_cwr_ece", WithReserved(Tcp(60), 0x50, 0xC2), 60, 60, 28, true},
        // A UDP datagram is read through the TCP layout: zero payload bytes where the
        // reserved bits fall make it look like TCP, non-zero ones do not.
        OverheadCase{"udp_zero_payload", Udp(60), 60, 60, 40, true},
        OverheadCase{"udp_payload_on_reserved", Udp(60), 60, 60, 28, true, 33, 0xC0},
        // Longer than an Ethernet frame (loopback's MTU is 64 KiB): the whole length counts.
        OverheadCase{"jumbo_5028", Udp(5028), 5028, 5028, 40, true}),
    [](const ::testing::TestParamInfo<OverheadCase>& info) { return info.param.name; });

// Frames are shown in the pass of the second they were captured in: those of a second the
// meter has already counted (a stalled capture's backlog, handed over at once) go to the day
// totals but not to the rates, since shown now they would make the current second a burst that
// never happened; those of a later second than the next pass counts wait for the pass after it.
TEST_F(AccountTest, FramesAreShownInThePassOfTheirSecond) {
    Add(MatchEverything("Default", kHostAddress));
    // A pass, and the second it counted (the one before its own); a pass that straddles the
    // turn of a second is done again.
    const auto pass = [&] {
        for (;;) {
            const auto before = static_cast<std::uint32_t>(RealTimeMs() / 1000);
            meter.RunPass();
            if (static_cast<std::uint32_t>(RealTimeMs() / 1000) == before) {
                return before - 1;
            }
        }
    };
    const auto bytes = Tcp(100).Bytes();
    const std::uint32_t present[] = {HostBits()};
    const WireSegments segments(bytes, 100, 0, 0);
    struct Case {
        const char* what;
        std::int32_t afterPassed; // the frame's second, from the one the last pass counted
        bool known;               // false: a record without its second
        float shownNext;          // in the counters the next pass takes
        float shownAfter;         // in those of the pass after it
    };
    const Case cases[] = {
        {"the second just counted", 0, true, 0.0f, 0.0f},
        {"a second long counted", -10, true, 0.0f, 0.0f},
        {"the second the next pass counts", 1, true, 100.0f, 0.0f},
        {"a second after that", 2, true, 0.0f, 100.0f},
        {"a record without its second", 0, false, 100.0f, 0.0f},
    };
    double booked = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t passed = pass();
        ASSERT_EQ(meter.Pending().downBytes, 0.0f);
        accounting.AccountSegments(segments, present, 1, {},
                                   c.known ? passed + static_cast<std::uint32_t>(c.afterPassed)
                                           : 0u);
        booked += 100.0;
        EXPECT_EQ(DayTotals(store.profiles[0]).down, booked) << "every frame is in the totals";
        EXPECT_EQ(meter.Pending().downBytes, c.shownNext);
        EXPECT_EQ(meter.Pending().downOverhead, c.shownNext > 0.0f ? 40.0f : 0.0f);
        meter.RunPass(); // takes the counters; what came ahead becomes the next pass's
        EXPECT_EQ(meter.Pending().downBytes, c.shownAfter);
        meter.RunPass();
    }
}

// A frame is booked on the local day of the second it was captured in, not the day it was
// accounted on: the last second before midnight stays on its day.
TEST_F(AccountTest, FramesAreBookedOnTheDayTheyWereCaptured) {
    setenv("TZ", "UTC", 1);
    tzset();
    Add(MatchEverything("Default", kHostAddress));
    const auto bytes = Tcp(100).Bytes();
    const std::uint32_t present[] = {HostBits()};
    const WireSegments segments(bytes, 100, 0, 0);
    constexpr std::uint32_t kLastSecondOf15June2005 = 1118879999; // 23:59:59 UTC
    accounting.AccountSegments(segments, present, 1, {}, kLastSecondOf15June2005);
    accounting.AccountTotals(bytes, 300, 3, present, {}, kLastSecondOf15June2005 + 1);
    const Profile& profile = store.profiles[0];
    const auto year = std::find_if(profile.years.begin(), profile.years.end(),
                                   [](const YearHistory& history) { return history.year == 2005; });
    ASSERT_NE(year, profile.years.end());
    EXPECT_EQ(year->cells[5][14].down, 100.0) << "15 June";
    EXPECT_EQ(year->cells[5][15].down, 300.0) << "16 June";
    EXPECT_EQ(DayTotals(profile).down, 400.0);
    unsetenv("TZ");
    tzset();
}

TEST_F(AccountTest, SelectedIndexOutsideTheListFeedsNoCounterButDayTotals) {
    Add(MatchEverything("Default", kHostAddress));
    const auto bytes = Tcp(100).Bytes();
    for (const std::int32_t selected : {1, 7, -1}) {
        accounting.SetSelectedProfile(selected);
        Account(bytes);
    }
    EXPECT_EQ(meter.Pending().downBytes, 0.0f);
    EXPECT_EQ(meter.Pending().upBytes, 0.0f);
    EXPECT_EQ(meter.Pending().downOverhead, 0.0f);
    EXPECT_EQ(meter.Pending().upOverhead, 0.0f);
    EXPECT_EQ(DayTotals(store.profiles[0]).down, 300.0);
}

TEST_F(AccountTest, EveryMatchGetsDayTotalsOnlyTheSelectedFeedsCounters) {
    Add(MatchEverything("Default", kHostAddress));
    Profile web = MatchEverything("Web", kFarAddress);
    web.ipFilters.clear();
    web.AddIpFilter(kHostAddress, true);
    web.portFilters.clear();
    web.AddPortFilter(true, 40000);
    Add(std::move(web));
    Add(MatchEverything("Elsewhere", "192.0.2.77"));
    Profile none = MatchEverything("Nothing", kHostAddress);
    none.portFilters.clear();
    Add(std::move(none));

    // Both ends are addresses of the host: the profiles of each end count the datagram.
    in_addr far{};
    inet_pton(AF_INET, kFarAddress, &far);
    const std::vector<std::uint32_t> bothEnds{HostBits(), ntohl(far.s_addr)};

    accounting.SetSelectedProfile(1);
    Account(Tcp(100).Bytes(), bothEnds); // host <- 192.0.2.1:80, to port 40000

    // Seen from "Web" (192.0.2.1) the packet is an upload whose far end is the host:40000.
    EXPECT_EQ(meter.Pending().downBytes, 0.0f);
    EXPECT_EQ(meter.Pending().upBytes, 100.0f);
    EXPECT_EQ(meter.Pending().upOverhead, 40.0f);
    EXPECT_EQ(DayTotals(store.profiles[0]).down, 100.0);
    EXPECT_EQ(DayTotals(store.profiles[1]).up, 100.0);
    EXPECT_EQ(DayTotals(store.profiles[2]).down + DayTotals(store.profiles[2]).up, 0.0)
        << "bound to an address the datagram does not belong to";
    EXPECT_EQ(DayTotals(store.profiles[3]).down + DayTotals(store.profiles[3]).up, 0.0);

    // A selected profile that does not match feeds nothing.
    accounting.SetSelectedProfile(3);
    Account(Tcp(100).Bytes(), bothEnds);
    EXPECT_EQ(meter.Pending().downBytes, 0.0f);
    EXPECT_EQ(meter.Pending().upBytes, 100.0f);
}

TEST_F(AccountTest, BroadcastAndMulticastCountAsUpload) {
    Add(MatchEverything("Default", kHostAddress));
    for (const char* destination : {"192.0.2.255", "255.255.255.255", "224.0.0.251"}) {
        TestPacket packet = Udp(80);
        packet.source = "192.0.2.9";
        packet.destination = destination;
        Account(packet.Bytes());
    }
    EXPECT_EQ(meter.Pending().downBytes, 0.0f);
    EXPECT_EQ(meter.Pending().upBytes, 240.0f);
    EXPECT_EQ(DayTotals(store.profiles[0]).up, 240.0);
}

TEST_F(AccountTest, ProfileIpInAnyOtherTextCountsNothing) {
    // The host's address written any way but the formatter's own names no address of the host.
    for (const char* ip : {"192.0.2.02", "192.000.2.2", " 192.0.2.2", "192.0.2.2 ", "192..0.2.2",
                           "192.0.2.2.", "", "192.0.2"}) {
        Add(MatchEverything(ip, ip));
    }
    Add(MatchEverything("Default", kHostAddress));
    const auto bytes = Tcp(100).Bytes(); // 192.0.2.1 -> host
    for (std::size_t i = 0; i < store.profiles.size(); ++i) {
        accounting.SetSelectedProfile(static_cast<std::int32_t>(i));
        Account(bytes);
    }
    EXPECT_EQ(meter.Pending().upBytes, 0.0f);
    EXPECT_EQ(meter.Pending().upOverhead, 0.0f);
    EXPECT_EQ(meter.Pending().downBytes, 100.0f);
    EXPECT_EQ(meter.Pending().downOverhead, 40.0f);
    for (std::size_t i = 0; i + 1 < store.profiles.size(); ++i) {
        const Totals totals = DayTotals(store.profiles[i]);
        EXPECT_EQ(totals.down + totals.up, 0.0) << '"' << store.profiles[i].ip << '"';
    }
    EXPECT_EQ(DayTotals(store.profiles.back()).down,
              100.0 * static_cast<double>(store.profiles.size()));
}

TEST_F(AccountTest, WithoutProfileListNothingHappens) {
    ProfileAccounting withoutList(nullptr, meter);
    const auto bytes = Tcp(100).Bytes();
    withoutList.AccountSegments(
        WireSegments(bytes, static_cast<std::uint32_t>(bytes.size()), WireSegments::kGsoNone, 0),
        kHostOnly);
    EXPECT_EQ(meter.Pending().downBytes, 0.0f);
}

TEST_F(AccountTest, WaitsForTheProfileLock) {
    Add(MatchEverything("Default", kHostAddress));
    const auto bytes = Tcp(100).Bytes();
    std::thread receiver;
    {
        store.Edit([&](std::vector<Profile>& list) {
            receiver = std::thread([&] { Account(bytes); });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Still under our lock: neither the day totals nor the counters may have moved.
            EXPECT_EQ(DayTotals(list[0]).down, 0.0);
            EXPECT_EQ(meter.Pending().downBytes, 0.0f);
        });
    }
    receiver.join();
    EXPECT_EQ(meter.Pending().downBytes, 100.0f);
}

TEST_F(AccountTest, ConcurrentReceiversLoseNothing) {
    Add(MatchEverything("Default", kHostAddress));
    constexpr int kThreads = 4;
    constexpr int kPackets = 5000;
    const auto down = Tcp(100).Bytes();
    const auto up = Tcp(60, false).Bytes();
    std::vector<std::thread> receivers;
    for (int t = 0; t < kThreads; ++t) {
        receivers.emplace_back([&] {
            for (int i = 0; i < kPackets; ++i) {
                Account(down);
                Account(up);
            }
        });
    }
    // The meter's passes run meanwhile; every byte ends in one pass or the counters.
    RateSample passed;
    meter.SetSink([&passed](const RateSample& sample) {
        passed.current.down += sample.current.down;
        passed.current.up += sample.current.up;
        passed.currentOverhead.up += sample.currentOverhead.up;
    });
    for (int pass = 0; pass < 20; ++pass) {
        meter.RunPass();
    }
    for (std::thread& receiver : receivers) {
        receiver.join();
    }
    const RateMeter::Counters left = meter.Pending();
    EXPECT_EQ(passed.current.down + left.downBytes, 100.0f * kThreads * kPackets);
    EXPECT_EQ(passed.current.up + left.upBytes, 60.0f * kThreads * kPackets);
    EXPECT_EQ(passed.currentOverhead.up + left.upOverhead, 40.0f * kThreads * kPackets);
    EXPECT_EQ(DayTotals(store.profiles[0]).down, 100.0 * kThreads * kPackets);
}

// ---- a frame standing for several wire datagrams, accounted in one step -------------------

struct SegmentsCase {
    const char* name;
    TestPacket head;         // the frame's captured headers (and first payload bytes)
    std::uint32_t length;    // the frame's real length
    std::uint8_t gsoType;    // virtio_net_hdr gso_type
    std::uint16_t gsoSize;   // payload bytes per segment
    std::uint32_t datagrams; // wire datagrams it stands for
    bool byTotals;           // whether the capture may send it by totals
};

std::ostream& operator<<(std::ostream& out, const SegmentsCase& c) {
    return out << c.name;
}

TestPacket Headers(std::uint8_t protocol, bool toHost, std::uint8_t tcpFlags = 0x10) {
    TestPacket packet = Tcp(120, toHost);
    packet.protocol = protocol;
    packet.sourcePort = toHost ? 443 : 50000;
    packet.destinationPort = toHost ? 50000 : 443;
    packet.tcpFlagsByte = tcpFlags;
    return packet;
}

class SegmentsAccount : public ::testing::TestWithParam<SegmentsCase> {};

// The totals of one step over the whole frame equal those of one plain frame per wire
// datagram, as the datagrams were on the wire (the first segment's CWR flag makes its overhead 28,
// the others' 40; a short last segment may fall under a threshold); a profile whose address the
// host does not hold counts nothing.
TEST_P(SegmentsAccount, EqualsOneAccountPerWireDatagram) {
    const SegmentsCase& c = GetParam();
    const std::vector<std::uint8_t> head = c.head.Bytes();
    const WireSegments segments(head, c.length, c.gsoType, c.gsoSize);
    ASSERT_EQ(segments.Count(), c.datagrams);

    const auto fill = [](ProfileStore& store) {
        store.profiles.push_back(MatchEverything("Default", kHostAddress));
        Profile port443 = MatchEverything("Port443", kHostAddress);
        port443.portFilters.clear();
        port443.AddPortFilter(true, 443);
        store.profiles.push_back(port443);
        store.profiles.push_back(MatchEverything("Away", "192.0.2.77"));
    };
    ProfileStore expectedStore;
    fill(expectedStore);
    RateMeter expectedRates;
    ProfileAccounting expected(&expectedStore, expectedRates);
    const std::uint32_t present[] = {HostBits(), 0xC6120001u};
    for (std::uint32_t i = 0; i < segments.Count(); ++i) {
        std::vector<std::uint8_t> datagram(2048, 0);
        segments.Write(i, datagram);
        expected.AccountSegments(WireSegments(datagram, segments.Length(i), 0, 0), present);
    }

    ProfileStore store;
    fill(store);
    RateMeter meterRates;
    ProfileAccounting meter(&store, meterRates);
    meter.AccountSegments(segments, present);

    // The same frame as the capture program sends it: by totals where every datagram accounts
    // alike, otherwise as a frame.
    CaptureRecord record;
    record.length = c.length;
    record.gsoType = c.gsoType;
    record.gsoSize = c.gsoSize;
    record.bytes = head;
    CaptureRecord::SetTotals(record, segments);
    ASSERT_EQ(record.byTotals, c.byTotals);
    ProfileStore totalsStore;
    fill(totalsStore);
    RateMeter byTotalsRates;
    ProfileAccounting byTotals(&totalsStore, byTotalsRates);
    if (record.byTotals) {
        EXPECT_EQ(record.wireDatagrams, c.datagrams);
        byTotals.AccountTotals(record.bytes, record.wireBytes, record.wireDatagrams, present);
    } else {
        byTotals.AccountSegments(segments, present);
    }

    for (const auto& [got, gotStore] : {std::pair<RateMeter*, ProfileStore*>{&meterRates, &store},
                                        {&byTotalsRates, &totalsStore}}) {
        const RateMeter::Counters counted = got->Pending();
        const RateMeter::Counters wanted = expectedRates.Pending();
        EXPECT_EQ(counted.downBytes, wanted.downBytes);
        EXPECT_EQ(counted.upBytes, wanted.upBytes);
        EXPECT_EQ(counted.downOverhead, wanted.downOverhead);
        EXPECT_EQ(counted.upOverhead, wanted.upOverhead);
        EXPECT_GT(counted.downBytes + counted.upBytes, 0.0f);
        for (std::size_t i = 0; i < 2; ++i) {
            const Profile& profile = gotStore->profiles[i];
            EXPECT_EQ(DayTotals(profile).down, DayTotals(expectedStore.profiles[i]).down)
                << profile.name;
            EXPECT_EQ(DayTotals(profile).up, DayTotals(expectedStore.profiles[i]).up)
                << profile.name;
        }
        EXPECT_EQ(DayTotals(gotStore->profiles[2]).down + DayTotals(gotStore->profiles[2]).up, 0.0)
            << "a profile bound to an absent address counts nothing";
    }
}

// A transfer's super-packets of many lengths, gathered by the capture program into one record
// by totals, count exactly as their wire datagrams would one by one.
TEST(SegmentsByTotals, SuperPacketsOfManyLengthsCountAsTheirWireDatagrams) {
    const std::vector<std::uint8_t> head = Headers(6, true, 0x18).Bytes();
    const std::uint32_t present[] = {HostBits()};
    ProfileStore expectedStore;
    expectedStore.profiles.push_back(MatchEverything("Default", kHostAddress));
    RateMeter expectedRates;
    ProfileAccounting expected(&expectedStore, expectedRates);

    struct Records final : RecordCoalescer::Sink {
        std::vector<CaptureRecord> taken;
        void Take(const CaptureRecord& record) override { taken.push_back(record); }
    } records;
    std::vector<CaptureRecord>& sent = records.taken;
    RecordCoalescer coalescer(records);
    std::uint32_t datagrams = 0;
    for (std::uint32_t payload : {1448u * 44 + 1000, 1448u * 3, 1449u, 65000u, 1448u * 44 + 1000}) {
        const WireSegments segments(head, 40 + payload, 1, 1448);
        datagrams += segments.Count();
        for (std::uint32_t i = 0; i < segments.Count(); ++i) {
            std::vector<std::uint8_t> datagram(2048, 0);
            segments.Write(i, datagram);
            expected.AccountSegments(WireSegments(datagram, segments.Length(i), 0, 0), present);
        }
        CaptureRecord frame;
        frame.length = 40 + payload;
        frame.gsoType = 1;
        frame.gsoSize = 1448;
        frame.datagrams = static_cast<std::uint16_t>(segments.Count());
        frame.bytes = head;
        CaptureRecord::SetTotals(frame, segments);
        ASSERT_TRUE(frame.byTotals) << payload;
        coalescer.Add(frame);
    }
    coalescer.Flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].repeat, 5);
    EXPECT_EQ(sent[0].wireDatagrams, datagrams);

    ProfileStore store;
    store.profiles.push_back(MatchEverything("Default", kHostAddress));
    RateMeter meterRates;
    ProfileAccounting meter(&store, meterRates);
    meter.AccountTotals(sent[0].bytes, sent[0].wireBytes, sent[0].wireDatagrams, present);
    EXPECT_EQ(meterRates.Pending().downBytes, expectedRates.Pending().downBytes);
    EXPECT_EQ(meterRates.Pending().downOverhead, expectedRates.Pending().downOverhead);
    EXPECT_EQ(DayTotals(store.profiles[0]).down, DayTotals(expectedStore.profiles[0]).down);
    EXPECT_GT(DayTotals(store.profiles[0]).down, 0.0);
}

// Frames that account alike, delivered as one run, count as that many frames.
TEST(SegmentsRepeat, ARunCountsAsEachOfItsFrames) {
    const std::vector<std::uint8_t> head = Headers(17, true).Bytes();
    const WireSegments single(head, 28 + 18, 0, 0);
    ProfileStore store;
    store.profiles.push_back(MatchEverything("Default", kHostAddress));
    RateMeter meterRates;
    ProfileAccounting meter(&store, meterRates);
    const std::uint32_t present[] = {HostBits()};
    meter.AccountSegments(single, present, 700);
    meter.AccountSegments(single, present, ProfileAccounting::kMaxRepeat + 5); // clamped
    const double frames = 700 + ProfileAccounting::kMaxRepeat;
    EXPECT_EQ(meterRates.Pending().downBytes, static_cast<float>(46 * frames));
    // Zero payload bytes where TCP keeps its reserved bits: the overhead test takes it for TCP.
    EXPECT_EQ(meterRates.Pending().downOverhead, static_cast<float>(40 * frames));
    EXPECT_EQ(DayTotals(store.profiles[0]).down, 46 * frames);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SegmentsAccount,
    ::testing::Values(
        SegmentsCase{"TcpDownload", Headers(6, true, 0x18), 40 + 10 * 1448, 1, 1448, 10, true},
        SegmentsCase{"TcpUploadShortLast", Headers(6, false), 40 + 2 * 1448 + 1, 1, 1448, 3, true},
        SegmentsCase{"TcpUploadWithCwr", Headers(6, false, 0x98), 40 + 2 * 1448 + 7, 1, 1448, 3,
                     false},
        SegmentsCase{"TcpPlain", Headers(6, true), 40 + 600, 0, 0, 1, false},
        SegmentsCase{"UdpL4ShortLast", Headers(17, false), 28 + 3 * 1000 + 4, 5, 1000, 4, false},
        SegmentsCase{"UdpFragments", Headers(17, true), 20 + 2 * 1480 + 6, 3, 1480, 3, false},
        SegmentsCase{"UdpPlainShort", Headers(17, true), 28 + 4, 0, 0, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a profile bound to every address of the host ----------------------------------------

// One datagram accounted with the host's share for the profiles bound to every address
// (HostShare), beside a profile bound to the host's address. The "*" profile counts by the
// share alone, in the share's direction, with its filters on the far end ("!" entries leave the
// local network out); the other profile goes on by its own address.
struct AllAddressesCase {
    const char* name;
    HostShare whole;
    const char* source;
    const char* destination;
    double down = 0.0; // expected for the "*" profile
    double up = 0.0;
};

std::ostream& operator<<(std::ostream& out, const AllAddressesCase& c) {
    return out << c.name;
}

class AllAddressesAccount : public AccountTest,
                            public ::testing::WithParamInterface<AllAddressesCase> {};

TEST_P(AllAddressesAccount, CountsByTheHostsShareWithTheFilters) {
    const AllAddressesCase& c = GetParam();
    Profile all;
    all.SetName("All");
    all.SetIp("*");
    all.AddIpFilter("10.*.*.*", false);
    all.AddIpFilter("*.*.*.*", true);
    all.AddPortFilter(true, 0);
    Add(std::move(all));
    Add(MatchEverything("Host", kHostAddress));
    TestPacket packet = Udp(100);
    packet.source = c.source;
    packet.destination = c.destination;
    const std::vector<std::uint8_t> bytes = packet.Bytes();
    const std::vector<std::uint32_t> owners{HostBits()};
    accounting.AccountSegments(WireSegments(bytes, 100, 0, 0), owners, 3, c.whole);
    accounting.AccountTotals(bytes, 1000, 10, owners, c.whole); // ten alike, by their totals

    const Totals totals = DayTotals(store.profiles[0]);
    EXPECT_EQ(totals.down, c.down * 13);
    EXPECT_EQ(totals.up, c.up * 13);
    // The selected "*" profile feeds the counters as it counts.
    EXPECT_EQ(meter.Pending().downBytes, static_cast<float>(c.down * 13));
    EXPECT_EQ(meter.Pending().upBytes, static_cast<float>(c.up * 13));
    const Totals host = DayTotals(store.profiles[1]);
    const bool toHost = std::string(c.destination) == kHostAddress;
    EXPECT_EQ(host.down, toHost ? 1300.0 : 0.0);
    EXPECT_EQ(host.up, toHost ? 0.0 : 1300.0);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, AllAddressesAccount,
    ::testing::Values(
        AllAddressesCase{"Download", {true, true}, kFarAddress, kHostAddress, 100, 0},
        AllAddressesCase{"Upload", {true, false}, kHostAddress, kFarAddress, 0, 100},
        // Between two local addresses the share says download, whichever the sender.
        AllAddressesCase{"BetweenLocalAddresses", {true, true}, kHostAddress, "192.0.2.3", 100, 0},
        // A tunnel's datagram, or one seen on a tunnel: the host does not share it.
        AllAddressesCase{"NotShared", {false, true}, kFarAddress, kHostAddress, 0, 0},
        AllAddressesCase{"LocalNetworkLeftOutDown", {true, true}, "10.1.2.3", kHostAddress, 0, 0},
        AllAddressesCase{"LocalNetworkLeftOutUp", {true, false}, kHostAddress, "10.1.2.3", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- IPv6 ------------------------------------------------------------------------------

// One captured IPv6 frame accounted for the selected "Default" profile, bound to an IPv4 address
// of interface 3, which holds 2001:db8::2. Hostile frames never crash and never count a length
// that is not the frame's.
struct Ipv6AccountCase {
    const char* name;
    TestIpv6Packet packet;
    std::size_t captured;     // bytes of the packet handed over (the capture's cut)
    std::uint32_t length;     // the frame's real length
    std::uint8_t gsoType = 0; // and its super-packet description
    std::uint16_t gsoSize = 0;
    double down = 0.0;
    double up = 0.0;
    float overhead = 0.0f;
    std::uint8_t version = 6; // written into the first byte's high nibble
};

std::ostream& operator<<(std::ostream& out, const Ipv6AccountCase& c) {
    return out << c.name;
}

class Ipv6AccountTest : public AccountTest, public ::testing::WithParamInterface<Ipv6AccountCase> {
  protected:
    static AddressMonitor::Address6 Local(const char* text, std::int32_t ifindex) {
        AddressMonitor::Address6 local;
        inet_pton(AF_INET6, text, local.address.data());
        local.ifindex = ifindex;
        return local;
    }
    const std::vector<AddressMonitor::Address> present{{0xC0000202u, 3}}; // 192.0.2.2
    const std::vector<AddressMonitor::Address6> local6{Local("2001:db8::2", 3),
                                                       Local("fe80::2", 3)};
};

TestIpv6Packet V6(bool toHost, std::uint8_t nextHeader, std::size_t length,
                  std::vector<std::uint8_t> extensions = {}) {
    TestIpv6Packet packet;
    packet.source = toHost ? "2001:db8::1" : "2001:db8::2";
    packet.destination = toHost ? "2001:db8::2" : "2001:db8::1";
    packet.nextHeader = nextHeader;
    packet.extensions = std::move(extensions);
    packet.sourcePort = 443;
    packet.destinationPort = 50000;
    packet.length = length;
    return packet;
}

// Hop-by-hop headers of 8 bytes, `count` of them in a chain, then UDP.
std::vector<std::uint8_t> HopByHopChain(int count) {
    std::vector<std::uint8_t> chain;
    for (int i = 0; i < count; ++i) {
        chain.insert(chain.end(),
                     {static_cast<std::uint8_t>(i + 1 < count ? 0 : 17), 0, 1, 4, 0, 0, 0, 0});
    }
    return chain;
}

TEST_P(Ipv6AccountTest, CountsTheFrameLengthWithTheIpv6Overhead) {
    const Ipv6AccountCase& c = GetParam();
    Add(MatchEverything("Default", kHostAddress));
    std::vector<std::uint8_t> bytes = c.packet.Bytes();
    if (c.packet.nextHeader == 6 && bytes.size() > 52 + c.packet.extensions.size()) {
        bytes[52 + c.packet.extensions.size()] = 0x50; // TCP header of 20 bytes
    }
    bytes[0] = static_cast<std::uint8_t>((c.version << 4) | (bytes[0] & 0x0f));
    bytes.resize(std::min(bytes.size(), c.captured));
    const WireSegments segments(bytes, c.length, c.gsoType, c.gsoSize);
    accounting.AccountIpv6(segments, bytes, present, local6, 3);
    const Totals totals = DayTotals(store.profiles[0]);
    EXPECT_EQ(totals.down, c.down);
    EXPECT_EQ(totals.up, c.up);
    EXPECT_EQ(meter.Pending().downBytes + meter.Pending().upBytes,
              static_cast<float>(c.down + c.up));
    EXPECT_EQ(meter.Pending().downOverhead + meter.Pending().upOverhead, c.overhead);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Ipv6AccountTest,
    ::testing::Values(
        Ipv6AccountCase{"UdpDownload", V6(true, 17, 100), 100, 100, 0, 0, 100, 0, 48},
        Ipv6AccountCase{"TcpUpload", V6(false, 6, 100), 100, 100, 0, 0, 0, 100, 60},
        Ipv6AccountCase{"IcmpDownload", V6(true, 58, 72), 72, 72, 0, 0, 72, 0, 48},
        // A TSO super-packet of 3 x 1000 payload bytes: three wire datagrams of 1060.
        Ipv6AccountCase{"TcpSuperPacket", V6(false, 6, 3060), 80, 3060, 4, 1000, 0, 3180, 180},
        // A UDP (UDP_L4) super-packet of 1000 + 1000 + 500 payload bytes.
        Ipv6AccountCase{"UdpSuperPacket", V6(true, 17, 2548), 48, 2548, 5, 1000, 2644, 0, 144},
        Ipv6AccountCase{"TruncatedHeader", V6(true, 17, 100), 39, 100},
        Ipv6AccountCase{"NotVersion6", V6(true, 17, 100), 100, 100, 0, 0, 0, 0, 0, 4},
        Ipv6AccountCase{"HeaderOnly", V6(true, 59, 40), 40, 40},
        // A chain that runs past the captured bytes, or longer than any real one: no port,
        // which only an "any port" entry lets pass; the frame's own length counts.
        Ipv6AccountCase{"ChainPastTheCapture", V6(true, 0, 3000, {17, 255}), 60, 3000, 0, 0, 3000,
                        0, 48},
        Ipv6AccountCase{"ChainLongerThanTheCapture", V6(true, 0, 400, HopByHopChain(40)), 160, 400,
                        0, 0, 400, 0, 48},
        // A super-packet whose chain cannot be walked counts as one datagram of its length.
        Ipv6AccountCase{"SuperPacketWithUnreadableChain", V6(true, 0, 3000, {17, 255}), 60, 3000, 5,
                        1000, 3000, 0, 48}),
    [](const auto& info) { return std::string(info.param.name); });

// An interface without IPv4: the first "Default" alone counts, whatever its `ip`, with the
// direction from that interface's addresses.
TEST_F(Ipv6AccountTest, InterfaceWithoutIpv4CountsForTheFirstDefaultAlone) {
    Add(MatchEverything("Office", kHostAddress));
    Add(MatchEverything("Default", "198.51.100.9")); // an address the host does not hold
    Add(MatchEverything("Default", kHostAddress));
    const std::vector<AddressMonitor::Address6> only{Local("2001:db8::2", 7)};
    const std::vector<std::uint8_t> bytes = V6(true, 17, 100).Bytes();
    accounting.AccountIpv6(WireSegments(bytes, 100, 0, 0), bytes, present, only, 7);
    EXPECT_EQ(DayTotals(store.profiles[0]).down, 0.0);
    EXPECT_EQ(DayTotals(store.profiles[1]).down, 100.0);
    EXPECT_EQ(DayTotals(store.profiles[2]).down, 0.0);
}

// A datagram counts for the profiles of the interface it belongs to and for no other: seen from
// interface 3, which holds its destination, a download for the profile bound there; seen from
// interface 4 (as the sender's side of a datagram between two local interfaces), an upload for
// the profile bound there. A profile bound to an absent address counts nothing.
TEST_F(Ipv6AccountTest, CountsOnlyForTheProfilesOfTheInterfaceItBelongsTo) {
    Add(MatchEverything("Default", kHostAddress));
    Add(MatchEverything("Four", "198.51.100.7"));
    Add(MatchEverything("Gone", "198.51.100.9"));
    const std::vector<AddressMonitor::Address> twoInterfaces{{0xC0000202u, 3}, {0xC6336407u, 4}};
    const std::vector<std::uint8_t> bytes = V6(true, 17, 100).Bytes();
    accounting.AccountIpv6(WireSegments(bytes, 100, 0, 0), bytes, twoInterfaces, local6, 3);
    accounting.AccountIpv6(WireSegments(bytes, 100, 0, 0), bytes, twoInterfaces, local6, 4);
    const Totals home = DayTotals(store.profiles[0]);
    const Totals four = DayTotals(store.profiles[1]);
    const Totals gone = DayTotals(store.profiles[2]);
    EXPECT_EQ(home.down, 100.0);
    EXPECT_EQ(home.up, 0.0);
    EXPECT_EQ(four.down, 0.0);
    EXPECT_EQ(four.up, 100.0);
    EXPECT_EQ(gone.down + gone.up, 0.0);
}

// A profile bound to every address counts an IPv6 datagram once, by the share given with one of
// its interfaces, also when it is the "Default" that an interface without IPv4 would give the
// datagram to; the share's direction stands whichever interface it comes with.
TEST_F(Ipv6AccountTest, AllAddressesCountsOnceByTheShare) {
    Add(MatchEverything("Default", "*"));
    Add(MatchEverything("Office", kHostAddress));
    const std::vector<AddressMonitor::Address6> two{Local("2001:db8::2", 3),
                                                    Local("2001:db8::1", 7)};
    const std::vector<std::uint8_t> bytes = V6(true, 17, 100).Bytes();
    // Between interface 7 (no IPv4) and interface 3: the share with the first only.
    accounting.AccountIpv6(WireSegments(bytes, 100, 0, 0), bytes, present, two, 7, 1, {true, true});
    accounting.AccountIpv6(WireSegments(bytes, 100, 0, 0), bytes, present, two, 3, 1, {});
    const Totals all = DayTotals(store.profiles[0]);
    EXPECT_EQ(all.down, 100.0);
    EXPECT_EQ(all.up, 0.0);
    EXPECT_EQ(DayTotals(store.profiles[1]).down, 100.0);
    // A datagram the host does not share (a tunnel's) counts for no "*" profile.
    accounting.AccountIpv6(WireSegments(bytes, 100, 0, 0), bytes, present, local6, 3, 1,
                           {false, true});
    EXPECT_EQ(DayTotals(store.profiles[0]).down, 100.0);
    EXPECT_EQ(DayTotals(store.profiles[1]).down, 200.0);
}

// On an interface without IPv4 the first "Default" counts, and a profile bound to every address
// after it counts too, by the share.
TEST_F(Ipv6AccountTest, AllAddressesBesideTheDefaultOfAnInterfaceWithoutIpv4) {
    Add(MatchEverything("Default", kHostAddress));
    Add(MatchEverything("All", "*"));
    const std::vector<AddressMonitor::Address6> only{Local("2001:db8::2", 7)};
    const std::vector<std::uint8_t> bytes = V6(false, 17, 100).Bytes();
    accounting.AccountIpv6(WireSegments(bytes, 100, 0, 0), bytes, present, only, 7, 1,
                           {true, false});
    EXPECT_EQ(DayTotals(store.profiles[0]).up, 100.0);
    EXPECT_EQ(DayTotals(store.profiles[1]).up, 100.0);
}

} // namespace
