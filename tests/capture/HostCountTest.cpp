// What the host capture counts: per direction, profile and filter, TCP segments and super-packets,
// loopback, padding, the hand-over at the end and a steady rate.

#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;
using namespace std::chrono_literals;

// A GRO/TSO super-packet reaches the windows' process as one record and is counted as the wire
// datagrams it stands for, in both directions, with nothing lost on the way.
class HostBulkTest : public HostCaptureTest, public ::testing::WithParamInterface<BulkCase> {};

TEST_P(HostBulkTest, BulkTcpCountsTheWireDatagramsThroughTheRecordPipe) {
    Offloads("on");
    // An acknowledgement with SACK blocks is longer than the 52 bytes counted for each segment;
    // a loaded machine reorders enough on the veth to make some.
    ASSERT_TRUE(NetworkNamespaces::Run("sysctl -qw net.ipv4.tcp_sack=0"));
    ASSERT_TRUE(net.RunFar("sysctl -qw net.ipv4.tcp_sack=0"));
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    constexpr std::size_t kBytes = 16u << 20;
    const bool nearSends = GetParam().nearSends;
    const Fd server = BoundSocket(SOCK_STREAM, kNear, 7300);
    ASSERT_EQ(listen(server.get(), 1), 0);
    const Fd client = net.InFar([] { return BoundSocket(SOCK_STREAM, kFar, 7301); });
    const sockaddr_in target = Endpoint(kNear, 7300);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    const Fd accepted(accept(server.get(), nullptr, nullptr));
    const int sender = nearSends ? accepted.get() : client.get();
    const int receiver = nearSends ? client.get() : accepted.get();
    Stream(sender, receiver, kBytes);
    const auto [down, up] = QuietSent(client.get(), accepted.get());
    WaitDelivered(down.segments + up.segments);
    Settle();
    host->Stop();
    EXPECT_EQ(host->KernelDrops(), 0u);
    EXPECT_EQ(host->Datagrams(), down.segments + up.segments);
    EXPECT_LT(host->Frames() * 2, host->Datagrams()) << "the offloads made no super-packets";
    // Sender-side counters give the wire exactly while the veth drops nothing (no SACK).
    const Totals totals = DayTotals(0);
    const double bulk = nearSends ? totals.up : totals.down;
    const double acks = nearSends ? totals.down : totals.up;
    EXPECT_NEAR(bulk, static_cast<double>((nearSends ? up : down).IpBytes()), 0.005 * bulk);
    EXPECT_NEAR(acks, static_cast<double>((nearSends ? down : up).IpBytes()), 0.01 * acks);
    const double both = static_cast<double>(down.IpBytes() + up.IpBytes());
    EXPECT_NEAR(totals.down + totals.up, both, 0.005 * both);
    EXPECT_EQ(meter.Pending().downOverhead, 40.0f * static_cast<float>(down.segments));
    EXPECT_EQ(meter.Pending().upOverhead, 40.0f * static_cast<float>(up.segments));
}

INSTANTIATE_TEST_SUITE_P(Directions, HostBulkTest,
                         ::testing::Values(BulkCase{"download_gro", false},
                                           BulkCase{"upload_tso", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- counts ------------------------------------------------------------------------------

// Before the last save the program asks the capture process for what it still holds (the
// records of this second and the last wait for their flush point) and for its end: they are
// counted, and the end it asked for is not reported as a failure.
TEST_F(HostCaptureTest, FinishHandsOverWhatTheCaptureStillHolds) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    net.InFar([&] { SendUdp(far7001, kNear, 7000, 100, 5); });
    SendUdp(near7000, kFar, 7001, 50, 2);
    host->ExpectEnd();
    bool ended = false;
    for (int i = 0; i < 20 && !ended; ++i) {
        process.RequestFinish();
        ended = host->WaitEnded(100);
    }
    ASSERT_TRUE(ended) << "the capture process did not end when asked";
    EXPECT_EQ(host->Datagrams(), 7u);
    ExpectDayTotals(0, Udp(100, 5), Udp(50, 2));
    EXPECT_EQ(endedCalls.load(), 0);
}

// A steady stream shows a steady current rate: each one-second pass counts one second of
// traffic, however the capture process gathered and handed it over (a pass that counted
// whatever had been handed over by then showed such a stream at 60% and 120% in turn). With
// more flows than the capture process gathers at once, kinds leave the gatherer early and wait
// for their second all the same.
struct SteadyCase {
    const char* name;
    std::uint16_t flows; // far-end ports taking turns
};

std::ostream& operator<<(std::ostream& out, const SteadyCase& c) {
    return out << c.name;
}

// "Default" on the near address, the capture started and the meter passing, each current
// rate it delivers kept in currentRates.
class MeteredHostTest : public HostCaptureTest {
  protected:
    void StartMeteredHost() {
        Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
        meter.SetSink([this](const RateSample& sample) {
            std::lock_guard guard(currentRatesLock);
            currentRates.push_back(sample.current.down);
        });
        StartHost();
        meter.StartThread();
    }

    // The current download rates the meter's passes delivered.
    std::mutex currentRatesLock; // guards currentRates
    std::vector<float> currentRates;
};

class HostSteadyTest : public MeteredHostTest, public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(HostSteadyTest, SteadyStreamShowsASteadyCurrentRate) {
    StartMeteredHost();
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const std::uint16_t flows = GetParam().flows;
    const std::vector<Fd> far = net.InFar([&] {
        std::vector<Fd> sockets;
        for (std::uint16_t i = 0; i < flows; ++i) {
            sockets.push_back(BoundSocket(SOCK_DGRAM, kFar, static_cast<std::uint16_t>(7001 + i)));
        }
        return sockets;
    });
    // 100 datagrams of 1000 bytes a second for 7 seconds.
    constexpr int kCount = 700;
    constexpr double kPerSecond = 100 * 1000.0;
    const auto start = std::chrono::steady_clock::now();
    net.InFar([&] {
        for (int i = 0; i < kCount; ++i) {
            std::this_thread::sleep_until(start + i * 10ms);
            SendUdp(far[static_cast<std::size_t>(i) % far.size()], kNear, 7000, 972, 1);
        }
    });
    const auto total = [this] {
        std::lock_guard guard(currentRatesLock);
        double sum = 0;
        for (const float rate : currentRates) {
            sum += rate;
        }
        return sum;
    };
    EXPECT_TRUE(WaitUntil([&] { return total() >= kCount * 1000.0; }))
        << "the passes counted " << total() << " bytes";
    meter.Join();
    std::vector<float> rates;
    {
        std::lock_guard guard(currentRatesLock);
        rates = currentRates;
    }
    EXPECT_EQ(total(), kCount * 1000.0) << "every byte in one pass";
    // The seconds between the first and the last that saw traffic were whole seconds of the
    // stream. A datagram sent late may fall into the next second (1%); a loaded machine may
    // make a pass miss its second's records now and then, never most of the time.
    const auto first = std::find_if(rates.begin(), rates.end(), [](float r) { return r > 0; });
    const auto last = std::find_if(rates.rbegin(), rates.rend(), [](float r) { return r > 0; });
    ASSERT_NE(first, rates.end());
    const std::vector<float> whole(first + 1, last.base() - 1);
    ASSERT_GE(whole.size(), 5u);
    const auto steady = std::count_if(whole.begin(), whole.end(), [&](float rate) {
        return std::abs(rate - kPerSecond) <= 0.03 * kPerSecond;
    });
    std::string shown;
    for (const float rate : rates) {
        shown += std::to_string(static_cast<long>(rate)) + " ";
    }
    EXPECT_GE(steady, static_cast<long>(whole.size()) - 2) << "current rates: " << shown;
}

INSTANTIATE_TEST_SUITE_P(Rates, HostSteadyTest,
                         ::testing::Values(SteadyCase{"OneFlow", 1},
                                           SteadyCase{"MoreFlowsThanTheGathererHolds",
                                                      RecordCoalescer::kSlots + 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A capture program stalled for 3 s (stopped) hands its backlog over at once when it goes on:
// the backlog counts in the day totals, and the current rate never shows it as a burst.
TEST_F(MeteredHostTest, BacklogOfAStallShowsNoBurst) {
    StartMeteredHost();
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    // 100 datagrams of 1000 bytes a second for 8 seconds; the capture stops from 2 s to 5 s.
    constexpr int kCount = 800;
    constexpr double kPerSecond = 100 * 1000.0;
    const auto start = std::chrono::steady_clock::now();
    std::thread stall([&] {
        std::this_thread::sleep_until(start + 2s);
        kill(process.Pid(), SIGSTOP);
        std::this_thread::sleep_until(start + 5s);
        kill(process.Pid(), SIGCONT);
    });
    net.InFar([&] {
        for (int i = 0; i < kCount; ++i) {
            std::this_thread::sleep_until(start + i * 10ms);
            SendUdp(far7001, kNear, 7000, 972, 1);
        }
    });
    stall.join();
    EXPECT_TRUE(WaitUntil([&] { return DayTotals(0).down >= kCount * 1000.0; }));
    std::this_thread::sleep_for(2s); // the passes after the last datagram
    meter.Join();
    ExpectDayTotals(0, kCount * 1000.0, 0.0);
    std::string shown;
    float highest = 0.0f;
    {
        std::lock_guard guard(currentRatesLock);
        for (const float rate : currentRates) {
            shown += std::to_string(static_cast<long>(rate)) + " ";
            highest = std::max(highest, rate);
        }
    }
    // A pass may take a second and a little of the next one; never the stall's 3 s at once.
    EXPECT_LE(highest, 1.5 * kPerSecond) << "current rates: " << shown;
    EXPECT_GT(highest, 0.9 * kPerSecond) << "current rates: " << shown;
}

TEST_F(HostCaptureTest, UdpCountsPerDirectionAndProfileWithFiltersOnTheFarEnd) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    Add(MakeProfile("Peer7001", kNear, kFar, 7001));      // the far end's address and port
    Add(MakeProfile("NearPort", kNear, "*.*.*.*", 7000)); // the near port never decides
    Add(MakeProfile("Elsewhere", kNear, "198.18.0.99", 0));
    StartHost();

    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd near7002 = BoundSocket(SOCK_DGRAM, kNear, 7002);
    const auto [far7001, far7003] = net.InFar([] {
        return std::pair(BoundSocket(SOCK_DGRAM, kFar, 7001), BoundSocket(SOCK_DGRAM, kFar, 7003));
    });

    SendUdp(far7001, kNear, 7000, 100, 10); // 10 x 128 down, far port 7001
    SendUdp(far7003, kNear, 7002, 50, 7);   // 7 x 78 down, far port 7003
    SendUdp(near7000, kFar, 7001, 300, 5);  // 5 x 328 up, far port 7001
    ExpectDelivered(22);

    // 17 datagrams of 1826 bytes down, 5 of 1640 up (28 bytes of assumed headers each).
    ExpectCounters(1826, 1640, 17 * 28, 5 * 28);
    ExpectDayTotals(0, 1826, 1640);
    ExpectDayTotals(1, 1280, 1640);
    ExpectDayTotals(2, 0, 0);
    ExpectDayTotals(3, 0, 0);
}

TEST_F(HostCaptureTest, TcpExchangeCountsEveryWireSegment) {
    // Without offloads every segment is one skb, and the senders' own counters give the exact
    // wire datagrams of each direction.
    Offloads("off");
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    Add(MakeProfile("Client", kNear, kFar, 7101));
    StartHost();

    const Fd server = BoundSocket(SOCK_STREAM, kNear, 7100);
    ASSERT_EQ(listen(server.get(), 1), 0);
    const Fd client = net.InFar([] { return BoundSocket(SOCK_STREAM, kFar, 7101); });
    const sockaddr_in target = Endpoint(kNear, 7100);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    const Fd accepted(accept(server.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);

    const std::vector<std::uint8_t> request(20000, 0x11);
    const std::vector<std::uint8_t> reply(5000, 0x22);
    ASSERT_EQ(send(client.get(), request.data(), request.size(), 0), 20000);
    std::vector<std::uint8_t> in(request.size());
    ASSERT_EQ(recv(accepted.get(), in.data(), in.size(), MSG_WAITALL), 20000);
    ASSERT_EQ(send(accepted.get(), reply.data(), reply.size(), 0), 5000);
    ASSERT_EQ(recv(client.get(), in.data(), reply.size(), MSG_WAITALL), 5000);
    shutdown(client.get(), SHUT_WR);
    ASSERT_EQ(recv(accepted.get(), in.data(), 1, 0), 0);
    shutdown(accepted.get(), SHUT_WR);

    const auto [down, up] = QuietSent(client.get(), accepted.get());
    ASSERT_GE(down.payload, 20000u);
    ASSERT_GE(up.payload, 5000u);
    ExpectDelivered(down.segments + up.segments);

    // The overhead counts the segments of each direction (40 assumed header bytes each).
    const auto downBytes = static_cast<float>(down.IpBytes());
    const auto upBytes = static_cast<float>(up.IpBytes());
    ExpectCounters(downBytes, upBytes, 40.0f * static_cast<float>(down.segments),
                   40.0f * static_cast<float>(up.segments));
    ExpectDayTotals(0, downBytes, upBytes);
    ExpectDayTotals(1, downBytes, upBytes);
}

TEST_F(HostCaptureTest, LoopbackCountsOnceAndBetweenTwoLocalAddressesOnceForEach) {
    ASSERT_TRUE(NetworkNamespaces::Run(std::string("ip addr add ") + kNearSecond + "/24 dev rwk0"));
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    Add(MakeProfile("Second", kNearSecond, "*.*.*.*", 0));
    Add(MakeProfile("All", "*", "*.*.*.*", 0));
    StartHost();
    ASSERT_TRUE(ListenersBecome("198.18.0.1 198.18.1.1 "));

    const Fd self7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd self7002 = BoundSocket(SOCK_DGRAM, kNear, 7002);
    const Fd second7004 = BoundSocket(SOCK_DGRAM, kNearSecond, 7004);
    const Fd localhost = BoundSocket(SOCK_DGRAM, "127.0.0.1", 7006);
    SendUdp(self7000, kNear, 7002, 100, 4);        // loopback to itself: 4 x 128, once each
    SendUdp(self7000, kNearSecond, 7004, 200, 3);  // 3 x 228, for both listeners
    SendUdp(localhost, "127.0.0.1", 7006, 100, 2); // neither address: nobody
    ExpectDelivered(4 + 2 * 3);

    // 198.18.0.1 -> 198.18.1.1 reaches both listeners and counts once for the profiles of
    // each: an upload for "Default", a download for "Second".
    ExpectCounters(4 * 128, 3 * 228, 4 * 28, 3 * 28);
    ExpectDayTotals(0, 4 * 128, 3 * 228);
    ExpectDayTotals(1, 3 * 228, 0);
    // Every address, each datagram once, addressed to the host: downloads; 127.0.0.1 is none
    // of the host's addresses.
    ExpectDayTotals(2, 4 * 128 + 3 * 228, 0);
}

TEST_F(HostCaptureTest, LargeUdpDatagramsCountTheirRealLength) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    HostTap tap;
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd near7002 = BoundSocket(SOCK_DGRAM, kNear, 7002);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });

    // Over the veth (MTU 1500) 5008 UDP bytes travel as four IPv4 fragments; on loopback
    // (MTU 65536) as one datagram of 5028 bytes, far longer than the captured headers.
    SendUdp(far7001, kNear, 7000, 5000, 1);
    SendUdp(near7000, kFar, 7001, 5000, 1);
    SendUdp(near7000, kNear, 7002, 5000, 1);
    ExpectDelivered(4 + 4 + 1);

    tap.Stop();
    std::vector<std::int32_t> lengths = tap.Lengths(kNear);
    std::sort(lengths.begin(), lengths.end());
    EXPECT_EQ(lengths,
              (std::vector<std::int32_t>{588, 588, 1500, 1500, 1500, 1500, 1500, 1500, 5028}));
    ExpectCounters(5088 + 5028, 5088, 5 * 28, 4 * 28);
    ExpectDayTotals(0, 5088 + 5028, 5088);
}

TEST_F(HostCaptureTest, EthernetPaddingIsNotCounted) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);

    // The near end's MAC address, for a hand-made frame from the far end.
    ifreq request{};
    std::strncpy(request.ifr_name, "rwk0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(near7000.get(), SIOCGIFHWADDR, &request), 0);

    // A 32-byte IPv4/UDP datagram (4 payload bytes) in a 60-byte Ethernet frame, as a real
    // network card delivers short frames.
    std::array<std::uint8_t, 60> frame{};
    std::memcpy(frame.data(), request.ifr_hwaddr.sa_data, 6);
    frame[12] = 0x08; // IPv4
    std::uint8_t* ip = frame.data() + 14;
    const std::uint8_t header[20] = {0x45, 0, 0, 32, 0x12, 0x34, 0x40, 0, 64, 17};
    std::memcpy(ip, header, sizeof header);
    const std::uint32_t from = AddressBits(kFar);
    const std::uint32_t to = AddressBits(kNear);
    std::memcpy(ip + 12, &from, 4);
    std::memcpy(ip + 16, &to, 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    const std::uint8_t udp[12] = {0x1b, 0x59, 0x1b, 0x58, 0, 12, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
    std::memcpy(ip + 20, udp, sizeof udp);

    net.InFar([&] {
        Fd raw(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_ifindex = static_cast<int>(if_nametoindex("rwk1"));
        link.sll_halen = 6;
        std::memcpy(link.sll_addr, frame.data(), 6);
        EXPECT_EQ(sendto(raw.get(), frame.data(), frame.size(), 0,
                         reinterpret_cast<const sockaddr*>(&link), sizeof link),
                  60)
            << std::strerror(errno);
    });
    ExpectDelivered(1);
    ExpectCounters(32, 0, 28, 0);
    ExpectDayTotals(0, 32, 0);
}

} // namespace
