// Real packets inside a private pair of network namespaces (see NetworkNamespaces): the host's
// capture socket, the capture program, the record pipe and the accounting, end to end. Skips
// without CAP_NET_RAW and CAP_SYS_ADMIN. Traffic goes only to 198.18.0.0/15 addresses inside the
// pair or to loopback inside it.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/tcp.h>
#include <map>
#include <memory>
#include <mutex>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "AddressMonitor.h"
#include "CapturePrivilege.h"
#include "CaptureProcess.h"
#include "CaptureSocket.h"
#include "HostCapture.h"
#include "NetworkNamespaces.h"
#include "Profile.h"
#include "ProfileStore.h"
#include "RateKind.h"
#include "RateMeter.h"
#include "RecordCoalescer.h"
#include "TestPackets.h"
#include "WireSegments.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kNear = NetworkNamespaces::kNearAddress;
constexpr const char* kFar = NetworkNamespaces::kFarAddress;
constexpr const char* kNearSecond = "198.18.1.1";

// ---- small helpers ----------------------------------------------------------------------

class Fd final {
  public:
    explicit Fd(int descriptor = -1) : fd(descriptor) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int get() const { return fd; }

  private:
    int fd = -1;
};

sockaddr_in Endpoint(const char* address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    inet_pton(AF_INET, address, &endpoint.sin_addr);
    return endpoint;
}

std::uint32_t AddressBits(const char* address) {
    in_addr parsed{};
    inet_pton(AF_INET, address, &parsed);
    return parsed.s_addr;
}

// A socket of `type` bound to `local` (either family), address reuse on.
template <class SocketAddress>
Fd BindTo(int type, const SocketAddress& local, const char* address, std::uint16_t port) {
    Fd socketFd(
        socket(reinterpret_cast<const sockaddr*>(&local)->sa_family, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(socketFd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
        << address << ":" << port << " " << std::strerror(errno);
    return socketFd;
}

Fd BoundSocket(int type, const char* address, std::uint16_t port) {
    return BindTo(type, Endpoint(address, port), address, port);
}

// Sends `count` datagrams of `payload` bytes of 0xAA (so that no UDP datagram passes the TCP
// header test by accident: its payload bytes 4-5 sit where TCP keeps its reserved bits).
template <class SocketAddress>
void SendTo(const Fd& from, const SocketAddress& target, std::size_t payload, int count) {
    const std::vector<std::uint8_t> data(payload, 0xAA);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(sendto(from.get(), data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(payload))
            << std::strerror(errno);
    }
}

void SendUdp(const Fd& from, const char* to, std::uint16_t port, std::size_t payload, int count) {
    SendTo(from, Endpoint(to, port), payload, count);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Until the capture process has written the records of every frame that arrived so far (those
// of this second leave at the next second's flush point), and a little more for the program to
// account them; a frame counted twice would show by then, since both copies arrive in one
// second.
void Settle() {
    const auto now = std::chrono::system_clock::now();
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    std::this_thread::sleep_until(second + 1s +
                                  std::chrono::milliseconds(CaptureRecord::kFlushPhaseMs + 150));
}

// What one TCP socket has put on the wire, from its own counters (TCP_INFO), retransmissions
// included. Each segment is 20 + 32 header bytes (TCP with timestamps) plus its payload; the
// SYN or SYN-ACK carries 8 more (its options).
struct TcpSent {
    std::uint64_t segments = 0;
    std::uint64_t payload = 0;
    bool operator==(const TcpSent&) const = default;
    std::uint64_t IpBytes() const { return payload + 52 * segments + 8; }
};

// An accepted socket's counters begin after its SYN-ACK, which the listening socket sent:
// `accepted` adds it back.
TcpSent SentBy(int fd, bool accepted) {
    tcp_info info{};
    socklen_t length = sizeof info;
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0) << std::strerror(errno);
    return {info.tcpi_segs_out + (accepted ? 1u : 0u), info.tcpi_bytes_sent};
}

// The connecting and the accepted socket's counters once they have stopped moving (a delayed
// ACK may still be due).
std::pair<TcpSent, TcpSent> QuietSent(int connecting, int accepted) {
    const auto read = [&] { return std::pair(SentBy(connecting, false), SentBy(accepted, true)); };
    auto last = read();
    for (;;) {
        std::this_thread::sleep_for(250ms);
        auto now = read();
        if (now == last) {
            return now;
        }
        last = now;
    }
}

// Sends `bytes` from `sender` to `receiver` over their established connection, read on another
// thread, then closes both directions. A failed send ends the stream early, reported.
void Stream(int sender, int receiver, std::size_t bytes) {
    std::thread reading([receiver] {
        std::vector<std::uint8_t> in(1 << 16);
        while (recv(receiver, in.data(), in.size(), 0) > 0) {
        }
    });
    const std::vector<std::uint8_t> chunk(1 << 16, 0x33);
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = send(sender, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
        if (n <= 0) {
            ADD_FAILURE() << "send: " << std::strerror(errno);
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    shutdown(sender, SHUT_WR);
    reading.join();
    shutdown(receiver, SHUT_WR);
}

struct Totals {
    double down = 0.0;
    double up = 0.0;
};

Profile MakeProfile(const std::string& name, const std::string& ip, const std::string& ipFilter,
                    long port) {
    Profile profile;
    profile.SetName(name);
    profile.SetIp(ip);
    profile.AddIpFilter(ipFilter, true);
    profile.AddPortFilter(true, port);
    return profile;
}

// Runs `step` and fails (instead of hanging the whole run) when it does not return in time.
void ReturnsPromptly(const std::function<void()>& step, const char* what) {
    auto done = std::async(std::launch::async, step);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << what << " did not return";
}

// A second reader of the host's frames beside the capture process, in the test's own process:
// every frame as the capture socket hands it over.
class HostTap final {
  public:
    struct Frame {
        std::vector<std::uint8_t> head; // captured bytes from the network header on
        std::uint32_t length = 0;       // real length from the network header on
        std::uint8_t gsoType = 0;
        std::uint16_t gsoSize = 0;
    };

    HostTap() {
        int error = 0;
        capture = CaptureSocket::OpenHost(error);
        EXPECT_NE(capture, nullptr) << std::strerror(error);
        if (capture) {
            reader = std::thread([this] {
                while (capture->VisitBlock(&OnFrame, this, -1, -1) >= 0) {
                }
            });
        }
    }
    ~HostTap() { Stop(); }
    HostTap(const HostTap&) = delete;
    HostTap& operator=(const HostTap&) = delete;

    // Waits for the ring's last block (its time-out), then stops reading.
    void Finish() {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(CaptureSocket::kBlockTimeoutMs + 200));
        Stop();
    }

    void Stop() {
        if (reader.joinable()) {
            capture->Wake();
            reader.join();
        }
    }

    std::vector<Frame> Frames() {
        std::lock_guard guard(lock);
        return frames;
    }

    // The wire datagrams from or to `address` as the capture program splits them
    // (WireSegments), each with its real length.
    std::vector<std::int32_t> Lengths(const char* address) {
        std::vector<std::int32_t> lengths;
        for (const Frame& frame : Frames()) {
            if (IsIpv4DatagramOf(frame.head, AddressBits(address))) {
                const WireSegments segments(frame.head, frame.length, frame.gsoType, frame.gsoSize);
                for (std::uint32_t i = 0; i < segments.Count(); ++i) {
                    lengths.push_back(static_cast<std::int32_t>(segments.Length(i)));
                }
            }
        }
        return lengths;
    }

  private:
    static void OnFrame(void* context, const CaptureSocket::Frame& frame) {
        auto* tap = static_cast<HostTap*>(context);
        std::lock_guard guard(tap->lock);
        tap->frames.push_back(
            {{frame.head.begin(), frame.head.end()}, frame.length, frame.gsoType, frame.gsoSize});
    }

    std::unique_ptr<CaptureSocket> capture;
    std::mutex lock; // guards `frames`
    std::vector<Frame> frames;
    std::thread reader; // declared last: joined before the members it uses go
};

// ---- the fixture ------------------------------------------------------------------------

class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = NetworkNamespaces::MissingPrivilege();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        std::string why;
        ASSERT_TRUE(net.Create(why, withIpv6)) << why;
        meter.profiles = &store;
    }

    void Add(Profile profile) {
        std::lock_guard guard(store.lock);
        store.profiles.push_back(std::move(profile));
    }

    Totals DayTotals(std::size_t index) {
        std::lock_guard guard(store.lock);
        Totals totals;
        for (const YearHistory& year : store.profiles.at(index).years) {
            for (const auto& month : year.cells) {
                for (const YearHistory::Cell& cell : month) {
                    totals.down += cell.down;
                    totals.up += cell.up;
                }
            }
        }
        return totals;
    }

    void ExpectCounters(float down, float up, float downOverhead, float upOverhead) {
        std::lock_guard guard(meter.counterLock);
        EXPECT_EQ(meter.downBytes, down);
        EXPECT_EQ(meter.upBytes, up);
        EXPECT_EQ(meter.downOverhead, downOverhead);
        EXPECT_EQ(meter.upOverhead, upOverhead);
    }

    void ExpectDayTotals(std::size_t index, double down, double up) {
        const Totals totals = DayTotals(index);
        EXPECT_EQ(totals.down, down) << "profile " << index;
        EXPECT_EQ(totals.up, up) << "profile " << index;
    }

    void Offloads(const char* state) {
        const std::string options =
            std::string(" tso ") + state + " gso " + state + " gro " + state;
        ASSERT_TRUE(NetworkNamespaces::Run(std::string("ethtool -K rwk0") + options));
        ASSERT_TRUE(net.RunFar(std::string("ethtool -K rwk1") + options));
    }

    NetworkNamespaces net;
    bool withIpv6 = false; // set by a fixture that wants IPv6 in the namespaces
    ProfileStore store;
    RateMeter meter{nullptr};
};

struct BulkCase {
    const char* name;
    bool nearSends;
};

} // namespace

// ---- the one capture of the host: the capture process and listeners that follow the host ---

namespace {

struct Step {
    enum class Do { Near, Far, Listeners, Down, Up, Broadcast, Between };
    Do what;
    std::string text; // a command, the expected listener list, or the near address
    int count = 0;    // datagrams sent
    std::size_t payload = 0;
    std::string to; // Between's receiving address
};

Step Near(std::string command) {
    return {Step::Do::Near, std::move(command), 0, 0, {}};
}
Step Far(std::string command) {
    return {Step::Do::Far, std::move(command), 0, 0, {}};
}
Step Listeners(std::string addresses) {
    return {Step::Do::Listeners, std::move(addresses), 0, 0, {}};
}
// `count` UDP datagrams from the far end to `address`, port 7000.
Step Down(std::string address, int count, std::size_t payload) {
    return {Step::Do::Down, std::move(address), count, payload, {}};
}
// `count` UDP datagrams from `address` to the far end.
Step Up(std::string address, int count, std::size_t payload) {
    return {Step::Do::Up, std::move(address), count, payload, {}};
}
// `count` UDP datagrams from one near address to another, inside the host (over loopback).
Step Between(std::string from, std::string to, int count, std::size_t payload) {
    return {Step::Do::Between, std::move(from), count, payload, std::move(to)};
}
// `count` UDP datagrams from the far end to the subnet's broadcast address.
Step Broadcast(int count, std::size_t payload) {
    return {Step::Do::Broadcast, "198.18.0.255", count, payload, {}};
}

struct FollowCase {
    const char* name;
    std::vector<std::string> before;  // near commands before the start-up address list
    std::vector<std::string> between; // after the list was read, before the listeners start
    std::vector<std::pair<std::string, std::string>> profiles; // name and ip; all match all
    std::vector<Step> steps;
    std::vector<Totals> totals; // expected day totals, per profile
    std::string defaultIp;      // "Default"'s ip at the end
};

std::ostream& operator<<(std::ostream& out, const FollowCase& c) {
    return out << c.name;
}

class HostCaptureTest : public CaptureTest {
  protected:
    void TearDown() override {
        if (host) {
            host->Stop();
        }
        host.reset();
        process.Stop();
    }

    // Starts the capture process and the listeners as the program does: one address list,
    // read after subscribing to the changes; `between` runs after that list was read.
    void StartHost(const std::vector<std::string>& between = {}) {
        process = CaptureProcess::StartProgram(RATEWICK_CAPTURE_PROGRAM);
        ASSERT_EQ(process.ReadStatus(10000), 0) << "the capture process cannot capture";
        auto monitor = std::make_unique<AddressMonitor>();
        AddressMonitor::View start;
        ASSERT_TRUE(AddressMonitor::Read(start));
        for (const std::string& command : between) {
            ASSERT_TRUE(NetworkNamespaces::Run(command)) << command;
        }
        host = std::make_unique<HostCapture>(process.RecordDescriptor(), std::move(monitor),
                                             std::move(start), meter, store);
        host->SetEndedCallback(
            [](void* context) { ++static_cast<HostCaptureTest*>(context)->endedCalls; }, this);
        host->Start();
    }

    // Waits until `count` wire datagrams reached a listener.
    void WaitDelivered(std::uint64_t count) {
        EXPECT_TRUE(WaitUntil([&] { return host->Datagrams() >= count; }))
            << "delivered " << host->Datagrams() << " of " << count;
    }

    // Waits until `count` wire datagrams were delivered, lets any extra one show, stops.
    void ExpectDelivered(std::uint64_t count) {
        WaitDelivered(count);
        Settle();
        host->Stop();
        EXPECT_EQ(host->Datagrams(), count) << "a datagram was delivered twice, or an extra one";
    }

    // Waits until the listeners are those of `addresses` (ListenerAddresses' text).
    ::testing::AssertionResult ListenersBecome(const std::string& addresses) {
        if (WaitUntil([&] { return host->ListenerAddresses() == addresses; })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "listeners \"" << host->ListenerAddresses()
                                             << "\", expected \"" << addresses << "\"";
    }

    std::string DefaultIp() {
        std::lock_guard guard(store.lock);
        return store.profiles.at(0).ip;
    }

    CaptureProcess process;
    std::unique_ptr<HostCapture> host;
    std::atomic<int> endedCalls{0};
};

class HostFollowTest : public HostCaptureTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(HostFollowTest, CountsEachDatagramOnceForTheAddressesTheHostHoldsNow) {
    const FollowCase& c = GetParam();
    for (const std::string& command : c.before) {
        ASSERT_TRUE(NetworkNamespaces::Run(command)) << command;
    }
    for (const auto& [name, ip] : c.profiles) {
        Add(MakeProfile(name, ip, "*.*.*.*", 0));
    }
    // Receivers everywhere, so that no datagram draws an ICMP error that would count too.
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    std::vector<Fd> nearSockets;
    StartHost(c.between);

    std::uint64_t sent = 0;
    for (const Step& step : c.steps) {
        switch (step.what) {
        case Step::Do::Near:
            ASSERT_TRUE(NetworkNamespaces::Run(step.text)) << step.text;
            break;
        case Step::Do::Far:
            ASSERT_TRUE(net.RunFar(step.text)) << step.text;
            break;
        case Step::Do::Listeners:
            EXPECT_TRUE(ListenersBecome(step.text));
            break;
        case Step::Do::Down:
        case Step::Do::Broadcast: {
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.text.c_str(), 7000));
            net.InFar([&] {
                const int one = 1;
                setsockopt(far7001.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
                SendUdp(far7001, step.text.c_str(), 7000, step.payload, step.count);
            });
            sent += static_cast<std::uint64_t>(step.count);
            WaitDelivered(sent);
            break;
        }
        case Step::Do::Up:
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.text.c_str(), 7002));
            SendUdp(nearSockets.back(), kFar, 7001, step.payload, step.count);
            sent += static_cast<std::uint64_t>(step.count);
            WaitDelivered(sent);
            break;
        case Step::Do::Between:
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.to.c_str(), 7004));
            nearSockets.push_back(BoundSocket(SOCK_DGRAM, step.text.c_str(), 7005));
            SendUdp(nearSockets.back(), step.to.c_str(), 7004, step.payload, step.count);
            // Delivered to the listeners of both addresses, once each.
            sent += 2 * static_cast<std::uint64_t>(step.count);
            WaitDelivered(sent);
            break;
        }
    }
    Settle();
    host->Stop();
    EXPECT_EQ(host->Datagrams(), sent) << "a datagram was delivered twice";
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
        ExpectDayTotals(i, c.totals[i].down, c.totals[i].up);
    }
    EXPECT_EQ(DefaultIp(), c.defaultIp);
    EXPECT_EQ(endedCalls.load(), 0);
}

constexpr double Udp(std::size_t payload, int count) {
    return static_cast<double>((payload + 28) * static_cast<std::size_t>(count));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HostFollowTest,
    ::testing::Values(
        FollowCase{"NoAddressAtStartThenALease",
                   {"ip addr flush dev rwk0"},
                   {},
                   {{"Default", ""}},
                   {Listeners(""), Near("ip addr add 198.18.0.1/24 dev rwk0"),
                    Listeners("198.18.0.1 "), Down("198.18.0.1", 5, 100)},
                   {{Udp(100, 5), 0}},
                   "198.18.0.1"},
        FollowCase{"AddressChanges",
                   {},
                   {},
                   {{"Default", "198.18.0.1"}, {"Office", "198.18.0.1"}},
                   {Down("198.18.0.1", 3, 100),
                    Near("ip addr del 198.18.0.1/24 dev rwk0 && "
                         "ip addr add 198.18.0.7/24 dev rwk0"),
                    Listeners("198.18.0.7 "), Down("198.18.0.7", 4, 200)},
                   {{Udp(100, 3) + Udp(200, 4), 0}, {Udp(100, 3), 0}},
                   "198.18.0.7"},
        // "Office" counts only while the host holds its address; "Default" follows the host to
        // 198.18.0.9 and then counts that address's datagrams, none of 198.18.0.1's.
        FollowCase{"RemovedAndBroughtBack",
                   {"ip addr add 198.18.0.9/32 dev rwk0"},
                   {},
                   {{"Default", "198.18.0.1"}, {"Office", "198.18.0.1"}},
                   {Down("198.18.0.1", 2, 100), Near("ip addr del 198.18.0.1/24 dev rwk0"),
                    Listeners("198.18.0.9 "), Down("198.18.0.9", 3, 100),
                    Near("ip addr add 198.18.0.1/24 dev rwk0"), Listeners("198.18.0.9 198.18.0.1 "),
                    Down("198.18.0.1", 4, 100)},
                   {{Udp(100, 2) + Udp(100, 3), 0}, {Udp(100, 2) + Udp(100, 4), 0}},
                   "198.18.0.9"},
        // Without multicast snooping, so that the bridge sends no IGMP report of its own.
        FollowCase{"AddressOnABridgeWhosePortIsTheVeth",
                   {"ip addr flush dev rwk0", "ip link add rwkbr0 type bridge mcast_snooping 0",
                    "ip link set rwk0 master rwkbr0", "ip addr add 198.18.0.1/24 dev rwkbr0",
                    "ip link set rwkbr0 up"},
                   {},
                   {{"Default", "198.18.0.1"}},
                   {Listeners("198.18.0.1 "), Down("198.18.0.1", 6, 100), Up("198.18.0.1", 2, 50)},
                   {{Udp(100, 6), Udp(50, 2)}},
                   "198.18.0.1"},
        FollowCase{"ReceivedBroadcastCountsAsUpload",
                   {},
                   {},
                   {{"Default", "198.18.0.1"}},
                   {Broadcast(3, 100), Down("198.18.0.1", 1, 100)},
                   {{Udp(100, 1), Udp(100, 3)}},
                   "198.18.0.1"},
        // 198.18.1.1 lives on a second veth; its datagrams arrive on rwk0 all the same.
        FollowCase{"TwoAddressesOnTwoInterfaces",
                   {"ip link add rwk2 type veth peer name rwk3", "ip link set rwk3 up",
                    "ip link set rwk2 up", "ip addr add 198.18.1.1/24 dev rwk2"},
                   {},
                   {{"Default", "198.18.0.1"}, {"Second", "198.18.1.1"}},
                   {Far("ip route add 198.18.1.0/24 via 198.18.0.1"),
                    Listeners("198.18.0.1 198.18.1.1 "), Down("198.18.0.1", 2, 100),
                    Down("198.18.1.1", 3, 200)},
                   {{Udp(100, 2), 0}, {Udp(200, 3), 0}},
                   "198.18.0.1"},
        // A second address on the same interface: each profile counts only its own address's
        // datagrams, "Default" (on the first) included.
        FollowCase{
            "TwoAddressesOnOneInterface",
            {"ip addr add 198.18.0.3/24 dev rwk0"},
            {},
            {{"Default", "198.18.0.1"}, {"One", "198.18.0.1"}, {"Three", "198.18.0.3"}},
            {Listeners("198.18.0.1 198.18.0.3 "), Down("198.18.0.3", 5, 100),
             Up("198.18.0.3", 4, 200), Down("198.18.0.1", 2, 100), Up("198.18.0.1", 3, 50)},
            {{Udp(100, 2), Udp(50, 3)}, {Udp(100, 2), Udp(50, 3)}, {Udp(100, 5), Udp(200, 4)}},
            "198.18.0.1"},
        // Inside the host, from one local address to another: an upload for the sender's
        // profiles and a download for the receiver's, once each (loopback's second copy counts
        // for no one).
        FollowCase{
            "BetweenTwoLocalAddresses",
            {"ip addr add 198.18.0.3/24 dev rwk0"},
            {},
            {{"Default", "198.18.0.1"}, {"One", "198.18.0.1"}, {"Three", "198.18.0.3"}},
            {Listeners("198.18.0.1 198.18.0.3 "), Between("198.18.0.1", "198.18.0.3", 4, 100),
             Between("198.18.0.3", "198.18.0.1", 2, 300)},
            {{Udp(300, 2), Udp(100, 4)}, {Udp(300, 2), Udp(100, 4)}, {Udp(100, 4), Udp(300, 2)}},
            "198.18.0.1"},
        // An address on the bridge and a second one on its port: the port shows its own
        // address's frames and the bridge shows them again; each counts once, for its address.
        FollowCase{"BridgeAddressAndAnAddressOnItsPort",
                   {"ip addr flush dev rwk0", "ip link add rwkbr0 type bridge mcast_snooping 0",
                    "ip link set rwk0 master rwkbr0", "ip addr add 198.18.0.1/24 dev rwkbr0",
                    "ip addr add 198.18.0.3/32 dev rwk0", "ip link set rwkbr0 up"},
                   {},
                   {{"Default", "198.18.0.1"}, {"Port", "198.18.0.3"}},
                   {Listeners("198.18.0.3 198.18.0.1 "), Down("198.18.0.1", 6, 100),
                    Up("198.18.0.1", 2, 50), Down("198.18.0.3", 3, 200), Up("198.18.0.3", 1, 70)},
                   {{Udp(100, 6), Udp(50, 2)}, {Udp(200, 3), Udp(70, 1)}},
                   "198.18.0.1"},
        FollowCase{"AddressAddedWhileStarting",
                   {},
                   {"ip addr add 198.18.0.5/32 dev rwk0"},
                   {{"Default", "198.18.0.1"}, {"Late", "198.18.0.5"}},
                   {Listeners("198.18.0.1 198.18.0.5 "), Down("198.18.0.5", 2, 100)},
                   {{0, 0}, {Udp(100, 2), 0}},
                   "198.18.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A VPN's tunnel: a TUN device has no link-layer header (its frames begin with the IPv4
// header) and a point-to-point address, whose IFA_ADDRESS is the peer's. The test holds the
// tunnel's descriptor and plays the VPN program: what it writes arrives on the tunnel, what
// the host routes into the tunnel is read from it and goes nowhere else; each tunnelled
// datagram travels, encrypted, in a UDP datagram between the near and far ends of the veth.
// The tunnel's profiles count the tunnelled datagrams, the veth address's profiles (what the
// provider bills) the datagrams that carry them, and neither counts the other's.
TEST_F(HostCaptureTest, TunnelWithoutALinkHeaderCountsForItsPointToPointAddress) {
    constexpr const char* kTunnel = "198.19.0.1";
    constexpr const char* kTunnelPeer = "198.19.0.2";
    Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (tun.get() < 0) {
        GTEST_SKIP() << "no /dev/net/tun: " << std::strerror(errno);
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "rwktun0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
    ASSERT_TRUE(NetworkNamespaces::Run(std::string("ip addr add ") + kTunnel + " peer " +
                                       kTunnelPeer + " dev rwktun0 && ip link set rwktun0 up"));
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    Add(MakeProfile("Vpn", kTunnel, "*.*.*.*", 0));
    Add(MakeProfile("Peer", kTunnelPeer, "*.*.*.*", 0));
    StartHost();
    EXPECT_TRUE(ListenersBecome("198.18.0.1 198.19.0.1 "));

    // Down: 4 datagrams of 100 bytes the VPN program hands to the host (IPv4 + UDP without a
    // checksum, which IPv4 allows); a socket takes them, so no ICMP error answers.
    const Fd tunnel7000 = BoundSocket(SOCK_DGRAM, kTunnel, 7000);
    TestPacket packet;
    packet.source = kTunnelPeer;
    packet.sourcePort = 8001;
    packet.destination = kTunnel;
    packet.destinationPort = 7000;
    packet.protocol = 17;
    packet.length = 128;
    const std::vector<std::uint8_t> datagram = packet.Bytes();
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    net.InFar([&] { SendUdp(far7001, kNear, 7000, 160, 4); }); // the carriers, 4 x 188
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(write(tun.get(), datagram.data(), datagram.size()), 128) << std::strerror(errno);
    }
    EXPECT_TRUE(WaitUntil([&] {
        std::uint8_t in[256];
        return recv(tunnel7000.get(), in, sizeof in, MSG_DONTWAIT) == 100;
    })) << "the host did not take the tunnel's datagrams";
    // Up: 3 datagrams of 50 bytes into the tunnel, read back by the VPN program.
    SendUdp(tunnel7000, kTunnelPeer, 7001, 50, 3);
    int readBack = 0;
    EXPECT_TRUE(WaitUntil([&] {
        std::uint8_t out[256];
        while (read(tun.get(), out, sizeof out) == 78) {
            ++readBack;
        }
        return readBack == 3;
    })) << readBack
        << " of 3 datagrams left through the tunnel";
    SendUdp(near7000, kFar, 7001, 110, 3); // their carriers, 3 x 138
    ExpectDelivered(14);

    ExpectDayTotals(0, 4 * 188, 3 * 138);
    ExpectDayTotals(1, 4 * 128, 3 * 78);
    ExpectDayTotals(2, 0, 0); // the peer's address is not the host's
    EXPECT_EQ(host->KernelDrops(), 0u);
}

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
    std::lock_guard guard(meter.counterLock);
    EXPECT_EQ(meter.downOverhead, 40.0f * static_cast<float>(down.segments));
    EXPECT_EQ(meter.upOverhead, 40.0f * static_cast<float>(up.segments));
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

// The current download rates the meter's passes delivered (its callback has no context).
std::mutex currentRatesLock; // guards currentRates
std::vector<float> currentRates;

void RecordCurrentRate(std::int8_t kind, float down, float) {
    if (kind == static_cast<std::int8_t>(RateKind::Current)) {
        std::lock_guard guard(currentRatesLock);
        currentRates.push_back(down);
    }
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

class HostSteadyTest : public HostCaptureTest, public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(HostSteadyTest, SteadyStreamShowsASteadyCurrentRate) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    {
        std::lock_guard guard(currentRatesLock);
        currentRates.clear();
    }
    meter.callback = &RecordCurrentRate;
    StartHost();
    meter.StartThread();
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
    const auto total = [] {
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

// ---- start and stop ----------------------------------------------------------------------

TEST_F(HostCaptureTest, StopWhenIdleBlockedOrBusy) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    {
        HostCapture never(-1, nullptr, {}, meter, store);
        ReturnsPromptly([&] { never.Stop(); }, "Stop of a capture never started");
        EXPECT_FALSE(never.running);
    }

    StartHost();
    std::this_thread::sleep_for(50ms); // no traffic: the reading thread waits in the kernel
    ReturnsPromptly([&] { host->Stop(); }, "Stop of a blocked capture");
    EXPECT_FALSE(host->running);
    host->Stop();
    process.Stop();

    // Busy: datagrams keep arriving while both ends stop.
    StartHost();
    std::atomic<bool> flooding{true};
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    std::thread flood([&] {
        const std::vector<std::uint8_t> data(64, 0xAA);
        const sockaddr_in target = Endpoint(kNear, 7000);
        while (flooding) {
            sendto(far7001.get(), data.data(), data.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target);
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return host->Datagrams() > 1000; }));
    ReturnsPromptly([&] { host->Stop(); }, "Stop of a busy capture");
    ReturnsPromptly([&] { process.Stop(); }, "Stop of a busy capture process");
    flooding = false;
    flood.join();
    EXPECT_FALSE(host->running);
    EXPECT_EQ(process.RecordDescriptor(), -1);
}

// Starting a started capture, or one stopped before, leaves one reader: each datagram counts
// once.
TEST_F(HostCaptureTest, RestartCountsEachDatagramOnce) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    ReturnsPromptly([&] { host->Start(); }, "Start of a started capture");
    EXPECT_TRUE(host->running);
    const Fd near7000 = BoundSocket(SOCK_DGRAM, kNear, 7000);
    const Fd far7001 = net.InFar([] { return BoundSocket(SOCK_DGRAM, kFar, 7001); });
    SendUdp(far7001, kNear, 7000, 100, 3);
    WaitDelivered(3);
    host->Stop();
    host->Start();
    EXPECT_TRUE(host->running);
    SendUdp(far7001, kNear, 7000, 100, 2);
    ExpectDelivered(3 + 2);
    ExpectCounters(5 * 128, 0, 5 * 28, 0);
    ExpectDayTotals(0, 5 * 128, 0);
}

// The capture's open fails in the capture process; the windows' process learns the errno of
// the failing call. Each case runs in a child process, since dropping the privilege cannot be
// undone; the child exits with the status it read.
TEST_F(HostCaptureTest, StartFailsWithTheErrorOfTheFailedCall) {
    struct Failure {
        const char* name;
        const char* program;
        bool withoutPrivilege;
        int status;
    };
    const Failure failures[] = {
        {"missing program", "/nonexistent/ratewick-capture", false, ENOENT},
        {"no CAP_NET_RAW", RATEWICK_CAPTURE_PROGRAM, true, EPERM}, // socket(AF_PACKET)
    };
    for (const Failure& failure : failures) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (failure.withoutPrivilege && !CapturePrivilege::DropCapabilities()) {
                _exit(100);
            }
            CaptureProcess started = CaptureProcess::StartProgram(failure.program);
            const int status = started.ReadStatus(10000);
            _exit(status == started.ReadStatus(0) ? status : 101);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << failure.name;
        EXPECT_EQ(WEXITSTATUS(status), failure.status) << failure.name;
    }
}

// After the capability drop the socket opened before it still captures, and nothing new can be
// opened: the capture program's start-up. The drop cannot be undone, so it runs in a child
// process; each failed check exits with its own code.
TEST_F(HostCaptureTest, CapabilityDropKeepsOpenedSocketsAndRefusesNewOnes) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int code = [] {
            int error = 0;
            std::unique_ptr<CaptureSocket> kept = CaptureSocket::OpenHost(error);
            if (kept == nullptr) {
                return 10;
            }
            if (!CapturePrivilege::DropCapabilities() || CapturePrivilege::CanCapture()) {
                return 11;
            }
            if (CaptureSocket::OpenHost(error) != nullptr || error != EPERM) {
                return 12;
            }
            const Fd self = BoundSocket(SOCK_DGRAM, kNear, 7000);
            SendUdp(self, kNear, 7000, 100, 2);
            std::uint32_t seen = 0;
            const auto count = [](void* context, const CaptureSocket::Frame& frame) {
                if (frame.length == 128 && frame.head.size() >= 20 && frame.head[9] == 17) {
                    ++*static_cast<std::uint32_t*>(context);
                }
            };
            for (int i = 0; i < 20 && seen < 2; ++i) {
                if (kept->VisitBlock(count, &seen, -1, 500) < 0) {
                    return 13;
                }
            }
            if (seen != 2) {
                return 14;
            }
            if (!kept->Close() || kept->Close() || errno != EBADF) {
                return 15;
            }
            if (kept->VisitBlock(count, &seen, -1, 0) != -1 || errno != EBADF) {
                return 16;
            }
            return 0;
        }();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check in the child, see the codes above";
}

// The windows' process is told once when the capture process dies; counting stops, nothing
// else breaks.
TEST_F(HostCaptureTest, CaptureProcessDeathIsReportedOnce) {
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));
    StartHost();
    ASSERT_EQ(kill(process.Pid(), SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return host->Ended(); }));
    Settle();
    EXPECT_EQ(endedCalls.load(), 1);
    host->Stop();
}

// Fed by hand through a pipe, as the capture process would: a loss report reaches the owner
// once, and a stream that is not records ends the capture like the process's death does.
TEST(HostCaptureStream, ReportsKernelLossOnceAndEndsOnACorruptStream) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    ProfileStore store;
    RateMeter meter(nullptr);
    meter.profiles = &store;
    struct Calls {
        std::atomic<int> ended{0};
        std::atomic<int> losses{0};
    } calls;
    HostCapture host(readEnd.get(), nullptr, {}, meter, store);
    host.SetEndedCallback([](void* c) { ++static_cast<Calls*>(c)->ended; }, &calls);
    host.SetLossCallback([](void* c) { ++static_cast<Calls*>(c)->losses; });
    host.Start();

    const auto send = [&](std::uint32_t drops) {
        CaptureRecord record;
        record.kind = CaptureRecord::Kind::Statistics;
        record.length = drops;
        std::array<std::uint8_t, CaptureRecord::kMaxSize> bytes{};
        const std::size_t size = record.Encode(bytes);
        ASSERT_EQ(write(writeEnd.get(), bytes.data(), size), static_cast<ssize_t>(size));
    };
    send(0);
    send(3);
    send(7);
    EXPECT_TRUE(WaitUntil([&] { return host.KernelDrops() == 7; }));
    EXPECT_EQ(calls.losses.load(), 1);
    EXPECT_EQ(calls.ended.load(), 0);

    const std::uint8_t garbage[CaptureRecord::kHeaderSize] = {0xff, 0xff};
    ASSERT_EQ(write(writeEnd.get(), garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
    EXPECT_TRUE(WaitUntil([&] { return host.Ended(); }));
    EXPECT_EQ(calls.ended.load(), 1);
    host.Stop();
}

} // namespace

// ---- IPv6 through the one capture of the host ----------------------------------------------

namespace {

constexpr const char* kNear6 = NetworkNamespaces::kNearAddress6;
constexpr const char* kFar6 = NetworkNamespaces::kFarAddress6;
// UDP_SEGMENT (linux/udp.h), missing from older user-space headers.
constexpr int kUdpSegment = 103;
// An address of a second near interface that holds no IPv4 address.
constexpr const char* kOnly6 = "fd00:198:19::1";

sockaddr_in6 Endpoint6(const char* address, std::uint16_t port) {
    sockaddr_in6 endpoint{};
    endpoint.sin6_family = AF_INET6;
    endpoint.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &endpoint.sin6_addr);
    return endpoint;
}

Fd BoundSocket6(int type, const char* address, std::uint16_t port) {
    return BindTo(type, Endpoint6(address, port), address, port);
}

void SendUdp6(const Fd& from, const char* to, std::uint16_t port, std::size_t payload, int count) {
    SendTo(from, Endpoint6(to, port), payload, count);
}

// One step of an IPv6 case; `datagrams` is how many wire datagrams it puts on the wire.
struct Step6 {
    enum class Do {
        Down4,    // UDP from the far end to kNear
        Up4,      // UDP from kNear to the far end
        Down6,    // UDP from the far end to kNear6
        Up6,      // UDP from kNear6 to the far end
        Options6, // Down6 with an 8-byte destination-options header in front of UDP
        Solicit,  // the far end's neighbour solicitation for kNear6 (multicast) and the answer
        Join,     // a near socket joins a multicast group: the kernel's listener reports
        OnlyIpv6, // UDP over loopback between two sockets on kOnly6
        SegmentedDown6, // Down6 sent as one UDP super-packet (UDP_SEGMENT) of `datagrams`
        SegmentedUp6,   // Up6 the same way
        Commands,       // `near` and `far` commands, then a pause; what they send is not known
    };
    Do what;
    int count = 1;
    std::size_t payload = 0;
    int datagrams = 1;             // per count
    const char* address = nullptr; // Down6's destination, kNear6 when null
    const char* near = "true";     // Commands
    const char* far = "true";
};

struct Ipv6Case {
    const char* name;
    std::vector<std::string> before; // near commands before the capture starts
    std::vector<std::tuple<std::string, std::string, std::string>> profiles; // name, ip, filter
    std::vector<Step6> steps;
    std::vector<Totals> totals; // expected day totals, per profile
    Totals overhead;            // expected header overhead of profile 0 (the selected one)
};

// ---- what the capture keeps of a frame ------------------------------------------------------

struct CutCase {
    const char* name;
    bool ipv6;
    int type; // SOCK_DGRAM or SOCK_STREAM
};

std::ostream& operator<<(std::ostream& out, const CutCase& c) {
    return out << c.name;
}

class HostCutTest : public CaptureTest, public ::testing::WithParamInterface<CutCase> {
  protected:
    HostCutTest() { withIpv6 = true; }
};

TEST_P(HostCutTest, KeepsTheHeadersButNoPayload) {
    const CutCase& c = GetParam();
    constexpr std::uint16_t kPort = 7200;
    // 12 bytes that an IPv4 datagram other than TCP keeps past its UDP header (the overhead
    // test reads them), then a marker that no kept byte may ever show.
    const std::string marker = "payload-marker";
    std::vector<std::uint8_t> payload(12, 0xAA);
    while (payload.size() < 1200) {
        payload.insert(payload.end(), marker.begin(), marker.end());
    }
    const char* near = c.ipv6 ? kNear6 : kNear;
    const char* far = c.ipv6 ? kFar6 : kFar;
    const auto bound = [&](const char* address, std::uint16_t port) {
        return c.ipv6 ? BoundSocket6(c.type, address, port) : BoundSocket(c.type, address, port);
    };
    sockaddr_storage target{};
    socklen_t targetSize = 0;
    if (c.ipv6) {
        const sockaddr_in6 endpoint = Endpoint6(near, kPort);
        std::memcpy(&target, &endpoint, sizeof endpoint);
        targetSize = sizeof endpoint;
    } else {
        const sockaddr_in endpoint = Endpoint(near, kPort);
        std::memcpy(&target, &endpoint, sizeof endpoint);
        targetSize = sizeof endpoint;
    }

    HostTap tap;
    const Fd server = bound(near, kPort);
    const Fd client = net.InFar([&] { return bound(far, kPort + 1); });
    const auto* to = reinterpret_cast<const sockaddr*>(&target);
    if (c.type == SOCK_DGRAM) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(sendto(client.get(), payload.data(), payload.size(), 0, to, targetSize),
                      static_cast<ssize_t>(payload.size()))
                << std::strerror(errno);
        }
    } else {
        ASSERT_EQ(listen(server.get(), 1), 0);
        ASSERT_EQ(connect(client.get(), to, targetSize), 0) << std::strerror(errno);
        const Fd accepted(accept(server.get(), nullptr, nullptr));
        ASSERT_GE(accepted.get(), 0);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(send(client.get(), payload.data(), payload.size(), 0),
                      static_cast<ssize_t>(payload.size()));
            ASSERT_EQ(send(accepted.get(), payload.data(), payload.size(), 0),
                      static_cast<ssize_t>(payload.size()));
        }
        shutdown(client.get(), SHUT_WR);
        shutdown(accepted.get(), SHUT_WR);
        std::vector<std::uint8_t> in(payload.size() * 20);
        while (recv(accepted.get(), in.data(), in.size(), 0) > 0) {
        }
        while (recv(client.get(), in.data(), in.size(), 0) > 0) {
        }
    }

    int seen = 0;
    int withPayload = 0;
    tap.Finish();
    for (const HostTap::Frame& head : tap.Frames()) {
        const std::vector<std::uint8_t>& bytes = head.head;
        const auto be16 = [&](std::size_t at) { return (bytes[at] << 8) | bytes[at + 1]; };
        // The datagram's own headers, from the network header on, and where its ports are.
        std::size_t headers = 0;
        std::size_t transport = 0;
        std::uint8_t protocol = 0;
        if (!c.ipv6 && bytes.size() >= 20 && (bytes[0] >> 4) == 4) {
            transport = std::size_t{bytes[0] & 0x0Fu} * 4;
            protocol = bytes[9];
        } else if (c.ipv6 && bytes.size() >= 40 && (bytes[0] >> 4) == 6) {
            transport = 40;
            protocol = bytes[6];
        } else {
            continue;
        }
        const int expectedProtocol = c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        if (protocol != expectedProtocol || bytes.size() < transport + 4 ||
            (be16(transport) != kPort && be16(transport + 2) != kPort)) {
            continue;
        }
        ++seen;
        if (protocol == IPPROTO_TCP) {
            ASSERT_GE(bytes.size(), transport + 13);
            headers = transport + (std::size_t{bytes[transport + 12]} >> 4) * 4;
        } else {
            // IPv4 keeps the 12 bytes the overhead test reads; IPv6 needs none.
            headers = transport + 8 + (c.ipv6 ? 0 : 12);
        }
        if (head.length > headers) {
            ++withPayload;
        }
        EXPECT_EQ(bytes.size(), std::min<std::size_t>(headers, head.length))
            << "a frame of " << head.length << " bytes";
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()),
                  bytes.end())
            << "payload kept";
    }
    EXPECT_GE(seen, 3);
    EXPECT_GE(withPayload, 3);
}

INSTANTIATE_TEST_SUITE_P(Protocols, HostCutTest,
                         ::testing::Values(CutCase{"udp4", false, SOCK_DGRAM},
                                           CutCase{"tcp4", false, SOCK_STREAM},
                                           CutCase{"udp6", true, SOCK_DGRAM},
                                           CutCase{"tcp6", true, SOCK_STREAM}),
                         [](const auto& info) { return std::string(info.param.name); });

std::ostream& operator<<(std::ostream& out, const Ipv6Case& c) {
    return out << c.name;
}

class HostIpv6Test : public HostCaptureTest, public ::testing::WithParamInterface<Ipv6Case> {
  protected:
    HostIpv6Test() { withIpv6 = true; }
};

// The neighbour solicitation the far end sends for kNear6: to its solicited-node group, with
// the far end's link-layer address (24 bytes of message, 8 of option).
void SendSolicitation() {
    Fd raw(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    ASSERT_GE(raw.get(), 0) << std::strerror(errno);
    const sockaddr_in6 source = Endpoint6(kFar6, 0);
    ASSERT_EQ(bind(raw.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
    const int hops = 255; // neighbour discovery is accepted from the link only
    ASSERT_EQ(setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops), 0);
    const unsigned device = if_nametoindex("rwk1");
    ASSERT_EQ(setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &device, sizeof device), 0);
    std::array<std::uint8_t, 32> message{};
    message[0] = 135; // neighbour solicitation; the kernel fills in the checksum
    inet_pton(AF_INET6, kNear6, message.data() + 8);
    message[24] = 1; // source link-layer address option, 8 bytes
    message[25] = 1;
    const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(message.data() + 26, mac, sizeof mac);
    const sockaddr_in6 group = Endpoint6("ff02::1:ff00:1", 0);
    ASSERT_EQ(sendto(raw.get(), message.data(), message.size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(message.size()))
        << std::strerror(errno);
}

TEST_P(HostIpv6Test, CountsIpv6ForTheProfilesOfItsInterface) {
    const Ipv6Case& c = GetParam();
    for (const std::string& command : c.before) {
        ASSERT_TRUE(NetworkNamespaces::Run(command)) << command;
    }
    if (!c.before.empty()) {
        std::this_thread::sleep_for(1500ms); // the listener reports of new addresses pass
    }
    for (const auto& [name, ip, filter] : c.profiles) {
        Add(MakeProfile(name, ip, filter, 0));
    }
    // Receivers everywhere, so that no datagram draws an ICMP error that would count too.
    const Fd near7000 = BoundSocket(SOCK_DGRAM, "0.0.0.0", 7000); // kNear may be gone
    const Fd near6 = BoundSocket6(SOCK_DGRAM, "::", 7000);        // addresses added later too
    const auto [far4, far6] = net.InFar([] {
        return std::pair(BoundSocket(SOCK_DGRAM, kFar, 7001),
                         BoundSocket6(SOCK_DGRAM, kFar6, 7001));
    });
    StartHost();

    std::uint64_t sent = 0;
    std::vector<Fd> keep;
    for (const Step6& step : c.steps) {
        switch (step.what) {
        case Step6::Do::Down4:
            net.InFar([&] { SendUdp(far4, kNear, 7000, step.payload, step.count); });
            break;
        case Step6::Do::Up4:
            SendUdp(near7000, kFar, 7001, step.payload, step.count);
            break;
        case Step6::Do::Down6:
            net.InFar([&] {
                SendUdp6(far6, step.address != nullptr ? step.address : kNear6, 7000, step.payload,
                         step.count);
            });
            break;
        case Step6::Do::Commands:
            ASSERT_TRUE(NetworkNamespaces::Run(step.near)) << step.near;
            ASSERT_TRUE(net.RunFar(step.far)) << step.far;
            Settle(); // what the new address makes the kernel send is not counted below
            sent = host->Datagrams();
            continue;
        case Step6::Do::Up6:
            SendUdp6(near6, kFar6, 7001, step.payload, step.count);
            break;
        case Step6::Do::Options6:
            net.InFar([&] {
                // Pad1 x 2 and PadN of 4 bytes: the smallest destination-options header.
                const std::uint8_t options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
                ASSERT_EQ(
                    setsockopt(far6.get(), IPPROTO_IPV6, IPV6_DSTOPTS, options, sizeof options), 0)
                    << std::strerror(errno);
                SendUdp6(far6, kNear6, 7000, step.payload, step.count);
                setsockopt(far6.get(), IPPROTO_IPV6, IPV6_DSTOPTS, nullptr, 0);
            });
            break;
        case Step6::Do::Solicit:
            for (int i = 0; i < step.count; ++i) {
                net.InFar([] { SendSolicitation(); });
            }
            break;
        case Step6::Do::Join: {
            keep.push_back(Fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
            ipv6_mreq group{};
            inet_pton(AF_INET6, "ff02::1:2345", &group.ipv6mr_multiaddr);
            group.ipv6mr_interface = if_nametoindex("rwk0");
            ASSERT_EQ(
                setsockopt(keep.back().get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group),
                0)
                << std::strerror(errno);
            break;
        }
        case Step6::Do::SegmentedDown6:
        case Step6::Do::SegmentedUp6: {
            const bool down = step.what == Step6::Do::SegmentedDown6;
            const auto send = [&](const Fd& from, const char* to, std::uint16_t port) {
                const int size = static_cast<int>(step.payload);
                ASSERT_EQ(setsockopt(from.get(), IPPROTO_UDP, kUdpSegment, &size, sizeof size), 0)
                    << std::strerror(errno);
                SendUdp6(from, to, port, step.payload * static_cast<std::size_t>(step.datagrams),
                         step.count);
                const int off = 0;
                setsockopt(from.get(), IPPROTO_UDP, kUdpSegment, &off, sizeof off);
            };
            if (down) {
                net.InFar([&] { send(far6, kNear6, 7000); });
            } else {
                send(near6, kFar6, 7001);
            }
            break;
        }
        case Step6::Do::OnlyIpv6: {
            keep.push_back(BoundSocket6(SOCK_DGRAM, kOnly6, 7010));
            const Fd from = BoundSocket6(SOCK_DGRAM, kOnly6, 7011);
            SendUdp6(from, kOnly6, 7010, step.payload, step.count);
            break;
        }
        }
        sent += static_cast<std::uint64_t>(step.count * step.datagrams);
        WaitDelivered(sent);
    }
    Settle();
    host->Stop();
    EXPECT_EQ(host->Datagrams(), sent) << "a datagram was delivered twice, or an extra one";
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
        ExpectDayTotals(i, c.totals[i].down, c.totals[i].up);
    }
    std::lock_guard guard(meter.counterLock);
    EXPECT_EQ(meter.downOverhead, c.overhead.down);
    EXPECT_EQ(meter.upOverhead, c.overhead.up);
    EXPECT_EQ(meter.downBytes, c.totals.at(0).down);
    EXPECT_EQ(meter.upBytes, c.totals.at(0).up);
}

// Bytes of `count` UDP datagrams of `payload` bytes over IPv6, with `extra` bytes of extension
// headers.
constexpr double Udp6(std::size_t payload, int count, std::size_t extra = 0) {
    return static_cast<double>((payload + 48 + extra) * static_cast<std::size_t>(count));
}

// A datagram of 3000 UDP payload bytes over a 1500-byte link: fragments of 1448 + 1448 + 112
// bytes of the UDP datagram (3008 bytes), each behind the IPv6 and fragment headers (48).
constexpr double kFragmented = 3008 + 3 * 48;
// A neighbour solicitation or advertisement with its link-layer address option: 40 + 32.
constexpr double kNeighbourMessage = 72;
// A listener report (MLDv2) of one group: 40, hop-by-hop router alert 8, ICMPv6 8, record 20.
constexpr double kListenerReport = 76;

INSTANTIATE_TEST_SUITE_P(
    DualStack, HostIpv6Test,
    ::testing::Values(
        // "*.*.*.*" counts both families, an IPv6 prefix only IPv6, an IPv4 address only IPv4.
        Ipv6Case{"FiltersByFamily",
                 {},
                 {{"Default", kNear, "*.*.*.*"},
                  {"Ipv6Only", kNear, "fd00:198:18::/48"},
                  {"Ipv4Only", kNear, kFar},
                  {"OtherPrefix", kNear, "2001:db8::/32"}},
                 {{Step6::Do::Down4, 3, 100},
                  {Step6::Do::Up4, 2, 100},
                  {Step6::Do::Down6, 5, 100},
                  {Step6::Do::Up6, 4, 200}},
                 {{Udp(100, 3) + Udp6(100, 5), Udp(100, 2) + Udp6(200, 4)},
                  {Udp6(100, 5), Udp6(200, 4)},
                  {Udp(100, 3), Udp(100, 2)},
                  {0, 0}},
                 {28 * 3 + 48 * 5, 28 * 2 + 48 * 4}},
        // UDP segmentation offload in both directions: each super-packet is its wire datagrams.
        Ipv6Case{"UdpSuperPackets",
                 {"ethtool -K rwk0 tso on gso on gro on"},
                 {{"Default", kNear, "*.*.*.*"}},
                 {{Step6::Do::SegmentedUp6, 2, 1000, 5}, {Step6::Do::SegmentedDown6, 3, 500, 4}},
                 {{Udp6(500, 12), Udp6(1000, 10)}},
                 {48 * 12, 48 * 10}},
        Ipv6Case{"ExtensionHeaderAndFragments",
                 {},
                 {{"Default", kNear, "*.*.*.*"}},
                 {{Step6::Do::Options6, 3, 100}, {Step6::Do::Down6, 1, 3000, 3}},
                 {{Udp6(100, 3, 8) + kFragmented, 0}},
                 {48 * 3 + 48 * 3, 0}},
        // Received multicast counts as the received broadcast of IPv4 does (an upload: its
        // destination is none of the interface's addresses), sent ones as uploads.
        Ipv6Case{"NeighbourDiscoveryAndListenerReports",
                 {},
                 {{"Default", kNear, "*.*.*.*"}},
                 {{Step6::Do::Solicit, 2, 0, 2}, {Step6::Do::Join, 1, 0, 2}},
                 {{0, 4 * kNeighbourMessage + 2 * kListenerReport}},
                 {0, 6 * 48}},
        // An address added while the capture runs is followed: a datagram to it is a download.
        // Only the far end's datagrams are counted (not the listener reports of the new
        // address).
        Ipv6Case{
            "AddressAddedAtRunTime",
            {},
            {{"Default", kNear, kFar6}},
            {{Step6::Do::Commands, 1, 0, 0, nullptr, "ip addr add fd00:198:18::7/64 dev rwk0 nodad",
              "ip -6 neigh replace fd00:198:18::7 lladdr 02:00:00:00:00:01 dev rwk1 nud "
              "permanent"},
             {Step6::Do::Down6, 2, 100, 1, "fd00:198:18::7"},
             {Step6::Do::Up6, 1, 100}},
            {{Udp6(100, 2), Udp6(100, 1)}},
            {48 * 2, 48}},
        // An address removed while the capture runs is no longer the interface's: the far
        // end's datagrams to it reach the host's link but count for no one (none delivered),
        // while those to the interface's remaining address still do.
        Ipv6Case{
            "AddressRemovedAtRunTime",
            {},
            {{"Default", kNear, kFar6}},
            {{Step6::Do::Commands, 1, 0, 0, nullptr, "ip addr add fd00:198:18::7/64 dev rwk0 nodad",
              "ip -6 neigh replace fd00:198:18::7 lladdr 02:00:00:00:00:01 dev rwk1 nud "
              "permanent"},
             {Step6::Do::Down6, 2, 100, 1, "fd00:198:18::7"},
             {Step6::Do::Commands, 1, 0, 0, nullptr, "ip addr del fd00:198:18::7/64 dev rwk0"},
             {Step6::Do::Down6, 3, 100, 0, "fd00:198:18::7"},
             {Step6::Do::Down6, 1, 100}},
            {{Udp6(100, 3), 0}},
            {48 * 3, 0}},
        // Two IPv4 addresses on one interface: its IPv6 datagrams are delivered once, and each
        // profile bound to either address counts them once.
        Ipv6Case{"TwoIpv4AddressesOnTheInterface",
                 {"ip addr add 198.18.0.5/32 dev rwk0"},
                 {{"Default", kNear, "*.*.*.*"}, {"Second", "198.18.0.5", "*.*.*.*"}},
                 {{Step6::Do::Down6, 2, 100}, {Step6::Do::Up6, 1, 100}},
                 {{Udp6(100, 2), Udp6(100, 1)}, {Udp6(100, 2), Udp6(100, 1)}},
                 {48 * 2, 48}},
        // Seen on the bridge port and again on the bridge that holds the addresses: once.
        Ipv6Case{"AddressesOnABridgeWhosePortIsTheVeth",
                 {"ip addr flush dev rwk0", "ip link add rwkbr0 type bridge mcast_snooping 0",
                  "ip link set rwk0 master rwkbr0", "ip addr add 198.18.0.1/24 dev rwkbr0",
                  "ip addr add fd00:198:18::1/64 dev rwkbr0 nodad", "ip link set rwkbr0 up",
                  "ip -6 neigh replace fd00:198:18::2 lladdr 02:00:00:00:00:02 dev rwkbr0 nud "
                  "permanent"},
                 {{"Default", kNear, "*.*.*.*"}},
                 {{Step6::Do::Down6, 3, 100}, {Step6::Do::Up6, 2, 50}, {Step6::Do::Down4, 1, 100}},
                 {{Udp6(100, 3) + Udp(100, 1), Udp6(50, 2)}},
                 {48 * 3 + 28, 48 * 2}},
        // An interface without IPv4: its IPv6 traffic counts for "Default" alone.
        Ipv6Case{"InterfaceWithoutIpv4CountsForDefaultAlone",
                 {"ip link add rwk4 type veth peer name rwk5",
                  "ip addr add fd00:198:19::1/64 dev rwk4 nodad", "ip link set rwk5 up",
                  "ip link set rwk4 up"},
                 {{"Default", kNear, "*.*.*.*"}, {"Office", kNear, "*.*.*.*"}},
                 {{Step6::Do::OnlyIpv6, 3, 100}, {Step6::Do::Down6, 1, 100}},
                 {{Udp6(100, 4), 0}, {Udp6(100, 1), 0}},
                 {48 * 4, 0}},
        // A host without IPv4: "Default" still counts its IPv6 traffic, the others nothing.
        Ipv6Case{"HostWithoutIpv4",
                 {"ip addr del 198.18.0.1/24 dev rwk0"},
                 {{"Default", kNear, "*.*.*.*"}, {"Office", kNear, "*.*.*.*"}},
                 {{Step6::Do::Down6, 2, 100}, {Step6::Do::Up6, 1, 50}},
                 {{Udp6(100, 2), Udp6(50, 1)}, {0, 0}},
                 {48 * 2, 48}}),
    [](const auto& info) { return std::string(info.param.name); });

// TCP over IPv6 with the offloads on, each direction: GRO and TSO super-packets reach the
// windows' process as one record each and count as their wire datagrams, with the overhead
// of IPv6 and TCP (60 bytes) for each.
class HostIpv6BulkTest : public HostCaptureTest, public ::testing::WithParamInterface<BulkCase> {
  protected:
    HostIpv6BulkTest() { withIpv6 = true; }
};

TEST_P(HostIpv6BulkTest, SuperPacketsCountAsTheirWireDatagrams) {
    Offloads("on");
    Add(MakeProfile("Default", kNear, "fd00:198:18::/64", 0));
    StartHost();
    constexpr std::size_t kBytes = 16u << 20;
    const bool nearSends = GetParam().nearSends;
    const Fd server = BoundSocket6(SOCK_STREAM, kNear6, 7300);
    ASSERT_EQ(listen(server.get(), 1), 0);
    const Fd client = net.InFar([] { return BoundSocket6(SOCK_STREAM, kFar6, 7301); });
    const sockaddr_in6 target = Endpoint6(kNear6, 7300);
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
    // IPv6 headers are 20 bytes longer than IPv4's on every segment.
    const auto wire = [](const TcpSent& sent) {
        return static_cast<double>(sent.IpBytes() + 20 * sent.segments);
    };
    const Totals totals = DayTotals(0);
    const double bulk = nearSends ? totals.up : totals.down;
    EXPECT_NEAR(bulk, wire(nearSends ? up : down), 0.005 * bulk);
    // Acknowledgements may carry SACK blocks after a loss on the veth, so they are compared
    // only inside the sum of both directions, where the data side dominates.
    const double both = wire(up) + wire(down);
    EXPECT_NEAR(totals.down + totals.up, both, 0.005 * both);
    std::lock_guard guard(meter.counterLock);
    EXPECT_EQ(meter.downOverhead, 60.0f * static_cast<float>(down.segments));
    EXPECT_EQ(meter.upOverhead, 60.0f * static_cast<float>(up.segments));
}

INSTANTIATE_TEST_SUITE_P(Directions, HostIpv6BulkTest,
                         ::testing::Values(BulkCase{"download_gro", false},
                                           BulkCase{"upload_tso", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
