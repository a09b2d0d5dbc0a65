// Per-application counting end to end: the real capture program in a private pair of network
// namespaces, processes placed into cgroups named like desktop scopes sending and receiving UDP
// and TCP, some of them ending early; each application gets exactly the bytes of its flows and
// the rows add up to the profile's day totals. Skips without the capture privileges or a
// writable cgroup2 hierarchy.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "apps/CgroupHierarchy.h"
#include "apps/FlowAttribution.h"
#include "apps/SystemFlowResolver.h"
#include "tests/capture/HostCaptureFixture.h"

namespace {

using namespace hostcapture;

// Cgroup directories made for one test, removed innermost first once their processes are gone.
class TestCgroups final {
  public:
    explicit TestCgroups(std::string mountPoint) : mount(std::move(mountPoint)) {}
    TestCgroups(const TestCgroups&) = delete;
    TestCgroups& operator=(const TestCgroups&) = delete;
    ~TestCgroups() {
        for (auto made = paths.rbegin(); made != paths.rend(); ++made) {
            for (int attempt = 0; attempt < 100 && ::rmdir(made->c_str()) != 0 && errno == EBUSY;
                 ++attempt) {
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    bool Make(const std::string& cgroup) {
        const std::string path = mount + "/" + cgroup;
        if (::mkdir(path.c_str(), 0755) != 0) {
            return false;
        }
        paths.push_back(path);
        return true;
    }

  private:
    std::string mount;
    std::vector<std::string> paths;
};

// A child process forked before the test starts any thread, moved into `cgroupDirectory`; on
// Go it runs `work` (which returns the local port it used, 0 on failure) and reports the port,
// then lives until Release. Reaped when the object goes.
class Child final {
  public:
    Child(const std::string& cgroupDirectory, std::function<std::uint16_t()> work) {
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
            ::pipe2(hold, O_CLOEXEC) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            // Other children's pipe ends must not stay open here: their ends would never come.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != go[0] && fd != report[1] && fd != hold[0]) {
                    ::close(fd);
                }
            }
            const std::string procs = cgroupDirectory + "/cgroup.procs";
            const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string self = std::to_string(::getpid());
            if (fd < 0 ||
                ::write(fd, self.data(), self.size()) != static_cast<ssize_t>(self.size())) {
                _exit(2);
            }
            ::close(fd);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) {
                _exit(3);
            }
            const std::uint16_t port = work();
            if (::write(report[1], &port, sizeof port) != sizeof port) {
                _exit(4);
            }
            ::close(hold[1]);
            while (::read(hold[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        ::close(go[0]);
        ::close(report[1]);
        ::close(hold[0]);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        Release();
        ::close(go[1]);
        ::close(report[0]);
    }

    void Go() { EXPECT_EQ(::write(go[1], "g", 1), 1); }
    // The local port its work used, once it has done it.
    std::uint16_t Port() {
        if (port == 0) {
            EXPECT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        }
        return port;
    }
    void Release() {
        if (hold[1] >= 0) {
            ::close(std::exchange(hold[1], -1));
        }
        if (pid > 0) {
            int status = 0;
            ::waitpid(std::exchange(pid, -1), &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child ended with " << status;
        }
    }

  private:
    pid_t pid = -1;
    int go[2] = {-1, -1};
    int report[2] = {-1, -1};
    int hold[2] = {-1, -1};
    std::uint16_t port = 0;
};

std::uint16_t LocalPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

constexpr std::uint16_t kUdpPort = 9000;
constexpr std::uint16_t kTcpPort = 9100;

// Sends `count` UDP datagrams of `payload` bytes from a fresh socket of the near end to the far
// UDP port; the socket stays open (the child holds it until it ends).
std::uint16_t SendDatagrams(std::size_t payload, int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in far = Endpoint(kFar, kUdpPort);
    static std::array<std::uint8_t, 1400> data;
    data.fill(0xAA);
    for (int i = 0; i < count; ++i) {
        if (::sendto(fd, data.data(), payload, 0, reinterpret_cast<const sockaddr*>(&far),
                     sizeof far) != static_cast<ssize_t>(payload)) {
            return 0;
        }
    }
    return LocalPort(fd);
}

// Connects to the far TCP port, sends `bytes` and reads `reply` bytes back; the connection stays
// open (a connection already closed when it is first seen has no socket left to name).
std::uint16_t TcpExchange(std::size_t bytes, std::size_t reply) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in far = Endpoint(kFar, kTcpPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0) {
        return 0;
    }
    static std::array<std::uint8_t, 1 << 16> chunk;
    chunk.fill(0x33);
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
        if (n <= 0) {
            return 0;
        }
        sent += static_cast<std::size_t>(n);
    }
    for (std::size_t got = 0; got < reply;) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            return 0;
        }
        got += static_cast<std::size_t>(n);
    }
    return LocalPort(fd);
}

class AppAccountingTest : public HostCaptureTest {};

TEST_F(AppAccountingTest, EachApplicationGetsItsExactBytesAndRowsAddUp) {
    if (IsSkipped()) {
        return;
    }
    const std::string mount = CgroupHierarchy::FindMount();
    if (mount.empty()) {
        GTEST_SKIP() << "no cgroup2 hierarchy is mounted";
    }
    const std::string top = "ratewick-test-" + std::to_string(::getpid()) + ".slice";
    const std::string alpha = top + "/app-gnome-alpha-4242.scope";
    const std::string beta = top + "/app-flatpak-org.example.Beta-4343.scope";
    TestCgroups cgroups(mount);
    if (!cgroups.Make(top)) {
        GTEST_SKIP() << "cgroup2 at " << mount << " is not writable: " << std::strerror(errno);
    }
    ASSERT_TRUE(cgroups.Make(alpha) && cgroups.Make(beta)) << std::strerror(errno);
    Add(MakeProfile("Default", kNear, "*.*.*.*", 0));

    // The far ends, made in the far namespace before any child or thread exists.
    Fd farUdp;
    Fd farListen;
    net.InFar([&] {
        farUdp = BoundSocket(SOCK_DGRAM, kFar, kUdpPort);
        farListen = BoundSocket(SOCK_STREAM, kFar, kTcpPort);
        ASSERT_EQ(::listen(farListen.get(), 4), 0);
    });

    // alpha: one long-lived UDP socket that is also answered, and three short-lived processes
    // that end once their flows were seen; Beta: a TCP exchange each way.
    Child alphaLong(mount + "/" + alpha, [] { return SendDatagrams(300, 20); });
    std::vector<std::unique_ptr<Child>> alphaShort;
    for (int i = 0; i < 3; ++i) {
        alphaShort.push_back(
            std::make_unique<Child>(mount + "/" + alpha, [] { return SendDatagrams(200, 5); }));
    }
    Child betaTcp(mount + "/" + beta, [] { return TcpExchange(200000, 100000); });

    HostTap tap;
    FlowAttribution attribution(std::make_unique<SystemFlowResolver>(mount, ::getuid()));
    accounting.SetAttributionSink(&attribution);
    StartHost();
    if (HasFatalFailure()) {
        return;
    }
    std::thread farServer([&] {
        Fd accepted(::accept(farListen.get(), nullptr, nullptr));
        std::vector<std::uint8_t> in(1 << 16);
        for (std::size_t got = 0; got < 200000;) {
            const ssize_t n = ::recv(accepted.get(), in.data(), in.size(), 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        const std::vector<std::uint8_t> reply(100000, 0x44);
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = ::send(accepted.get(), reply.data() + sent, reply.size() - sent, 0);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        // Until the near end closes, which it does once released.
        while (::recv(accepted.get(), in.data(), in.size(), 0) > 0) {
        }
    });

    // Joined on every way out, a failed assertion included: the connection, if any, is closed
    // first and the listener shut, so that the server ends.
    struct Joiner {
        std::thread& server;
        Child& client;
        int listener;
        ~Joiner() {
            client.Release();
            ::shutdown(listener, SHUT_RDWR);
            server.join();
        }
    } joiner{farServer, betaTcp, farListen.get()};

    alphaLong.Go();
    betaTcp.Go();
    for (auto& child : alphaShort) {
        child->Go();
    }
    std::set<std::uint16_t> alphaPorts{alphaLong.Port()};
    for (auto& child : alphaShort) {
        alphaPorts.insert(child->Port());
    }
    const std::set<std::uint16_t> betaPorts{betaTcp.Port()};
    ASSERT_FALSE(alphaPorts.contains(0) || betaPorts.contains(0)) << "a child's traffic failed";
    // The far end answers the long-lived socket.
    SendUdp(farUdp, kNear, alphaLong.Port(), 500, 10);

    // Once their flows were seen and named, the short-lived processes end and the TCP
    // connection closes; a late datagram to one of them still counts for alpha (the flow is
    // known), the host's "port unreachable" answer for no application.
    Settle();
    ASSERT_TRUE(attribution.WaitForLookups(5000));
    for (auto& child : alphaShort) {
        child->Release();
    }
    betaTcp.Release();
    SendUdp(farUdp, kNear, *std::next(alphaPorts.begin()), 100, 1);
    Settle();
    host->Stop();
    alphaLong.Release();
    tap.Finish();
    ASSERT_TRUE(attribution.WaitForLookups(5000));

    // What the wire carried for each application's ports, by direction.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected;
    const std::uint32_t near = AddressBits(kNear);
    for (const HostTap::Frame& frame : tap.Frames()) {
        if (!IsIpv4DatagramOf(frame.head, near) || frame.head.size() < 24) {
            continue;
        }
        const bool down = std::memcmp(frame.head.data() + 16, &near, 4) == 0;
        const FlowKey key = FlowKey::FromIpv4(frame.head, down);
        const WireSegments segments(frame.head, frame.length, frame.gsoType, frame.gsoSize);
        std::uint64_t bytes = 0;
        for (std::uint32_t i = 0; i < segments.Count(); ++i) {
            bytes += segments.Length(i);
        }
        const char* app = key.protocol == 17 && alphaPorts.contains(key.localPort) ? "alpha"
                          : key.protocol == 6 && betaPorts.contains(key.localPort)
                              ? "org.example.Beta"
                              : "other";
        (down ? expected[app].first : expected[app].second) += bytes;
    }

    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> got;
    std::uint64_t down = 0;
    std::uint64_t up = 0;
    {
        store.Edit([&](std::vector<Profile>&) {
            const std::vector<std::string> names{"Default"};
            for (const AppDayRow& row : attribution.PrepareSave(names)) {
                got[row.app].first += row.download;
                got[row.app].second += row.upload;
                down += row.download;
                up += row.upload;
            }
        });
    }
    attribution.SaveFinished(true);
    EXPECT_EQ(got["alpha"], expected["alpha"]);
    EXPECT_EQ(got["org.example.Beta"], expected["org.example.Beta"]);
    EXPECT_GT(expected["alpha"].first, 10u * 528) << "the answers and the late datagram";
    EXPECT_GT(expected["org.example.Beta"].second, 200000u);
    const Totals totals = DayTotals(0);
    EXPECT_EQ(static_cast<double>(down), totals.down);
    EXPECT_EQ(static_cast<double>(up), totals.up);
    const FlowAttribution::Stats stats = attribution.CurrentStats();
    EXPECT_EQ(stats.queueFull, 0u);
    EXPECT_EQ(stats.countsFull, 0u);
}

} // namespace
