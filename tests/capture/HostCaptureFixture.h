#pragma once

// What the host capture tests share: sockets and traffic inside the private pair of network
// namespaces (NetworkNamespaces), the waits, and the fixtures that run the real capture program
// with the accounting. Traffic goes only to 198.18.0.0/15 addresses inside the pair or to
// loopback inside it.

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

#include "capture/AddressMonitor.h"
#include "capture/CaptureProcess.h"
#include "capture/HostCapture.h"
#include "capture/ProfileAccounting.h"
#include "capture/RateKind.h"
#include "capture/RateMeter.h"
#include "capturer/CaptureSocket.h"
#include "capturer/RecordCoalescer.h"
#include "packets/WireSegments.h"
#include "platform/CapturePrivilege.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/capture/NetworkNamespaces.h"
#include "tests/capture/TestPackets.h"

namespace hostcapture {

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

inline sockaddr_in Endpoint(const char* address, std::uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    inet_pton(AF_INET, address, &endpoint.sin_addr);
    return endpoint;
}

inline std::uint32_t AddressBits(const char* address) {
    in_addr parsed{};
    inet_pton(AF_INET, address, &parsed);
    return parsed.s_addr;
}

// A socket of `type` bound to `local` (either family), address reuse on.
template <class SocketAddress>
inline Fd BindTo(int type, const SocketAddress& local, const char* address, std::uint16_t port) {
    Fd socketFd(
        socket(reinterpret_cast<const sockaddr*>(&local)->sa_family, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(socketFd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
        << address << ":" << port << " " << std::strerror(errno);
    return socketFd;
}

inline Fd BoundSocket(int type, const char* address, std::uint16_t port) {
    return BindTo(type, Endpoint(address, port), address, port);
}

// Sends `count` datagrams of `payload` bytes of 0xAA (so that no UDP datagram passes the TCP
// header test by accident: its payload bytes 4-5 sit where TCP keeps its reserved bits).
template <class SocketAddress>
inline void SendTo(const Fd& from, const SocketAddress& target, std::size_t payload, int count) {
    const std::vector<std::uint8_t> data(payload, 0xAA);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(sendto(from.get(), data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(payload))
            << std::strerror(errno);
    }
}

inline void SendUdp(const Fd& from, const char* to, std::uint16_t port, std::size_t payload,
                    int count) {
    SendTo(from, Endpoint(to, port), payload, count);
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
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
inline void Settle() {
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
inline TcpSent SentBy(int fd, bool accepted) {
    tcp_info info{};
    socklen_t length = sizeof info;
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0) << std::strerror(errno);
    return {info.tcpi_segs_out + (accepted ? 1u : 0u), info.tcpi_bytes_sent};
}

// The connecting and the accepted socket's counters once they have stopped moving (a delayed
// ACK may still be due).
inline std::pair<TcpSent, TcpSent> QuietSent(int connecting, int accepted) {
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
inline void Stream(int sender, int receiver, std::size_t bytes) {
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

inline Profile MakeProfile(const std::string& name, const std::string& ip,
                           const std::string& ipFilter, long port) {
    Profile profile;
    profile.SetName(name);
    profile.SetIp(ip);
    profile.AddIpFilter(ipFilter, true);
    profile.AddPortFilter(true, port);
    return profile;
}

// Runs `step` and fails (instead of hanging the whole run) when it does not return in time.
inline void ReturnsPromptly(const std::function<void()>& step, const char* what) {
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
    }

    void Add(Profile profile) {
        store.Edit([&](std::vector<Profile>& list) { list.push_back(std::move(profile)); });
    }

    Totals DayTotals(std::size_t index) {
        return store.Edit([&](std::vector<Profile>& list) {
            Totals totals;
            for (const YearHistory& year : list.at(index).years) {
                for (const auto& month : year.cells) {
                    for (const YearHistory::Cell& cell : month) {
                        totals.down += cell.down;
                        totals.up += cell.up;
                    }
                }
            }
            return totals;
        });
    }

    void ExpectCounters(float down, float up, float downOverhead, float upOverhead) {
        const RateMeter::Counters counted = meter.Pending();
        EXPECT_EQ(counted.downBytes, down);
        EXPECT_EQ(counted.upBytes, up);
        EXPECT_EQ(counted.downOverhead, downOverhead);
        EXPECT_EQ(counted.upOverhead, upOverhead);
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
    RateMeter meter;
    ProfileAccounting accounting{&store, meter};
};

struct BulkCase {
    const char* name;
    bool nearSends;
};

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
                                             std::move(start), accounting, store);
        host->SetEndedCallback(
            [](void* context) { ++static_cast<HostCaptureTest*>(context)->endedCalls; }, this);
        host->SetSilenceCallback([](void* context, bool silent) {
            ++(silent ? static_cast<HostCaptureTest*>(context)->silences
                      : static_cast<HostCaptureTest*>(context)->resumes);
        });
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
        return store.Edit([&](std::vector<Profile>& list) { return list.at(0).ip; });
    }

    CaptureProcess process;
    std::unique_ptr<HostCapture> host;
    std::atomic<int> endedCalls{0};
    std::atomic<int> silences{0}; // the capture stalled
    std::atomic<int> resumes{0};  // and reported again
};

constexpr double Udp(std::size_t payload, int count) {
    return static_cast<double>((payload + 28) * static_cast<std::size_t>(count));
}

constexpr const char* kNear6 = NetworkNamespaces::kNearAddress6;
constexpr const char* kFar6 = NetworkNamespaces::kFarAddress6;
// UDP_SEGMENT (linux/udp.h), missing from older user-space headers.
constexpr int kUdpSegment = 103;
// An address of a second near interface that holds no IPv4 address.
constexpr const char* kOnly6 = "fd00:198:19::1";

inline sockaddr_in6 Endpoint6(const char* address, std::uint16_t port) {
    sockaddr_in6 endpoint{};
    endpoint.sin6_family = AF_INET6;
    endpoint.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &endpoint.sin6_addr);
    return endpoint;
}

inline Fd BoundSocket6(int type, const char* address, std::uint16_t port) {
    return BindTo(type, Endpoint6(address, port), address, port);
}

inline void SendUdp6(const Fd& from, const char* to, std::uint16_t port, std::size_t payload,
                     int count) {
    SendTo(from, Endpoint6(to, port), payload, count);
}

} // namespace hostcapture
