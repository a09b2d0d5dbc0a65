// The socket diagnostics lookup against real sockets on the loopback of a private network
// namespace, and the naming of a child process placed into cgroups named like desktop units.
// Skips without the privilege to make a namespace; no traffic leaves its loopback.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/AppIdentifier.h"
#include "apps/CgroupHierarchy.h"
#include "apps/SocketOwnerLookup.h"
#include "tests/capture/NetworkNamespaces.h"

namespace {

using Flow = SocketOwnerLookup::Flow;
using Protocol = SocketOwnerLookup::Protocol;
using Family = SocketOwnerLookup::Family;

// Closes on scope exit.
struct Socket {
    // Negative means nothing is held, either because the descriptor was never obtained or because
    // Close has already run.
    int fd = -1;
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }
    void Close() {
        if (fd >= 0) {
            ::close(fd);
            // Resetting makes a second Close harmless. Tests close sockets early, and without this
            // the destructor would close the number again, which may by then belong to another
            // file.
            fd = -1;
        }
    }
};

// For a socket, fstat gives the inode of the socket itself, the number the lookup is expected to
// report as the owner's inode.
std::uint64_t InodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

struct End {
    // Network byte order. An IPv4 address fills the first four bytes and leaves the other twelve
    // zero; the port below is in host order.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

// Reads back the address and the port the kernel chose, so the descriptor must still be open and
// bound.
End LocalEnd(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    End end;
    if (storage.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
        std::memcpy(end.address.data(), &in4->sin_addr, 4);
        end.port = ntohs(in4->sin_port);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        std::memcpy(end.address.data(), &in6->sin6_addr, 16);
        end.port = ntohs(in6->sin6_port);
    }
    return end;
}

// Local and remote are seen from the socket being looked for. Swapping the two ends asks for the
// socket at the other side of the same traffic.
Flow FlowBetween(Protocol protocol, Family family, const End& local, const End& remote) {
    Flow flow;
    flow.protocol = protocol;
    flow.family = family;
    flow.localAddress = local.address;
    flow.localPort = local.port;
    flow.remoteAddress = remote.address;
    flow.remotePort = remote.port;
    return flow;
}

// A socket of `type` bound to the loopback address of `family`, port chosen by the kernel.
int BoundSocket(Family family, int type) {
    const int fd = ::socket(family == Family::Ipv4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
    if (family == Family::Ipv4) {
        sockaddr_in address{};
        // The port stays zero from the value initialisation, which is what asks the kernel to
        // choose a free one.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    return fd;
}

// True only when the whole datagram was accepted: 9 bytes, the eight letters and the terminating
// zero.
bool SendTo(int fd, Family family, const End& to) {
    const char datagram[] = "ratewick";
    if (family == Family::Ipv4) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, to.address.data(), 4);
        address.sin_port = htons(to.port);
        return ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&address),
                        sizeof address) == static_cast<ssize_t>(sizeof datagram);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, to.address.data(), 16);
    address.sin6_port = htons(to.port);
    return ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(sizeof datagram);
}

// On a UDP socket this sends nothing and only fixes the peer. On failure errno is left for the
// caller to print.
bool ConnectTo(int fd, Family family, const End& to) {
    if (family == Family::Ipv4) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, to.address.data(), 4);
        address.sin_port = htons(to.port);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, to.address.data(), 16);
    address.sin6_port = htons(to.port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// This process's cgroup v2 path relative to the mount, from /proc/self/cgroup ("0::/path").
std::string OwnCgroupPath() {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        // Lines of v1 hierarchies start with a nonzero number, so only the v2 line matches.
        // "0::/user.slice" becomes "/user.slice", whose leading slash lets it be appended directly
        // to the mount point.
        if (line.rfind("0::", 0) == 0) {
            return line.substr(3);
        }
    }
    return {};
}

// Under cgroup2 a directory's inode number is the cgroup's id, so this gives the value to compare
// with a socket's cgroupId. 0 stands for unknown.
std::uint64_t DirectoryInode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class SocketLookup : public ::testing::TestWithParam<Family> {
  protected:
    void SetUp() override {
        const std::string missing = NetworkNamespaces::MissingPrivilege();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        std::string why;
        // The namespace has to exist before any test opens a socket, since a socket belongs to the
        // network namespace it was created in.
        ASSERT_TRUE(net.Create(why, true)) << why;
        const std::string mount = CgroupHierarchy::FindMount();
        if (!mount.empty()) {
            ownCgroupId = DirectoryInode(mount + OwnCgroupPath());
        }
    }

    // Valid only for sockets this process made itself, as it compares with this process's uid and
    // cgroup.
    void ExpectOwnSocket(const SocketOwnerLookup::Owner& owner, int fd) {
        EXPECT_TRUE(owner.found) << owner.reason;
        EXPECT_EQ(owner.uid, ::getuid());
        EXPECT_EQ(owner.inode, InodeOf(fd));
        // Without a cgroup2 mount, or when its directory could not be read, there is nothing to
        // compare with and the cgroup check is left out.
        if (ownCgroupId != 0) {
            EXPECT_EQ(owner.cgroupId, ownCgroupId);
        }
    }

    NetworkNamespaces net;
    std::uint64_t ownCgroupId = 0;
};

TEST_P(SocketLookup, FindsBothEndsOfATcpConnectionAndNotAfterClose) {
    const Family family = GetParam();
    Socket listener(BoundSocket(family, SOCK_STREAM));
    // The kernel completes the handshake for a listening socket by itself, so the connect below
    // returns before accept is called and one thread can play both sides.
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    const End server = LocalEnd(listener.fd);
    Socket client(BoundSocket(family, SOCK_STREAM));
    ASSERT_TRUE(ConnectTo(client.fd, family, server)) << std::strerror(errno);
    Socket accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
    const End clientEnd = LocalEnd(client.fd);

    SocketOwnerLookup lookup;
    ASSERT_EQ(lookup.OpenError(), "");
    const Flow outgoing = FlowBetween(Protocol::Tcp, family, clientEnd, server);
    ExpectOwnSocket(lookup.Find(outgoing), client.fd);
    // The server's side of the same connection is the accepted socket, not the listener.
    ExpectOwnSocket(lookup.Find(FlowBetween(Protocol::Tcp, family, server, clientEnd)),
                    accepted.fd);

    // The client closes first, so its end of the connection can linger in TIME_WAIT with no open
    // socket behind it. Such a remnant must count as not found, with a reason given.
    client.Close();
    accepted.Close();
    const SocketOwnerLookup::Owner closed = lookup.Find(outgoing);
    EXPECT_FALSE(closed.found);
    EXPECT_FALSE(closed.reason.empty());
}

TEST_P(SocketLookup, FindsUnconnectedAndConnectedUdpSocketsAndNotAfterClose) {
    const Family family = GetParam();
    Socket receiver(BoundSocket(family, SOCK_DGRAM));
    const End receiverEnd = LocalEnd(receiver.fd);
    // This socket has no peer recorded in the kernel, so it can be matched only by its local end,
    // while the connected one below carries both ends. The lookup must find either from a full
    // flow.
    Socket unconnected(BoundSocket(family, SOCK_DGRAM));
    ASSERT_TRUE(SendTo(unconnected.fd, family, receiverEnd));
    Socket connected(BoundSocket(family, SOCK_DGRAM));
    ASSERT_TRUE(ConnectTo(connected.fd, family, receiverEnd));
    ASSERT_TRUE(SendTo(connected.fd, family, receiverEnd));

    SocketOwnerLookup lookup;
    // Built while the socket is open, because its port can no longer be asked for after the close;
    // the same flow is then used for the second lookup.
    const Flow sent = FlowBetween(Protocol::Udp, family, LocalEnd(unconnected.fd), receiverEnd);
    ExpectOwnSocket(lookup.Find(sent), unconnected.fd);
    ExpectOwnSocket(
        lookup.Find(FlowBetween(Protocol::Udp, family, LocalEnd(connected.fd), receiverEnd)),
        connected.fd);
    // The receiving end of the same datagrams is the receiver.
    ExpectOwnSocket(
        lookup.Find(FlowBetween(Protocol::Udp, family, receiverEnd, LocalEnd(unconnected.fd))),
        receiver.fd);

    unconnected.Close();
    const SocketOwnerLookup::Owner closed = lookup.Find(sent);
    EXPECT_FALSE(closed.found);
    EXPECT_FALSE(closed.reason.empty());
}

TEST_P(SocketLookup, AFlowWithoutASocketIsNotFound) {
    const Family family = GetParam();
    // A port just freed, so that no socket holds it.
    Socket probe(BoundSocket(family, SOCK_STREAM));
    const End nobody = LocalEnd(probe.fd);
    probe.Close();
    End remote = nobody;
    // The remote port only has to differ from the local one. 40000 gives 40001, while 65535 wraps
    // to 1, since adding one would be cut to port 0.
    remote.port = static_cast<std::uint16_t>(nobody.port == 65535 ? 1 : nobody.port + 1);

    SocketOwnerLookup lookup;
    for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
        const SocketOwnerLookup::Owner owner =
            lookup.Find(FlowBetween(protocol, family, nobody, remote));
        EXPECT_FALSE(owner.found);
        // The exact text matters here: it tells a lookup that ran and found nothing from one that
        // failed for another reason.
        EXPECT_EQ(owner.reason, "no such socket");
    }
}

// A child process moved into a cgroup made under the cgroup2 mount, holding a UDP socket that
// has sent one datagram; removed with its cgroups when the object goes.
class PlacedChild {
  public:
    // `cgroup`: below the mount; `command`: the child's command name.
    PlacedChild(const std::string& mount, const std::string& cgroup, const char* command,
                const End& receiver) {
        // The cgroup directory must already exist; this class only moves a process into it.
        directory = mount + "/" + cgroup;
        // Two pipes tie the processes together: `report` brings the child's socket facts to the
        // parent, and `hold` keeps the child, and so its socket, alive until the parent closes its
        // end.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            return;
        }
        pid = ::fork();
        // The child drops its own copy of the write end of `hold`. If it kept that copy, its final
        // read would never see end of file.
        if (pid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            // Writing its pid here moves the child. It must come before the socket is made,
            // because a socket keeps the cgroup its creator was in at that time. The flush makes
            // the kernel's refusal show in the stream before the check.
            std::ofstream procs(directory + "/cgroup.procs");
            procs << ::getpid() << std::flush;
            if (!procs) {
                // The child leaves with _exit so that it does not run the exit handlers or flush
                // the stdio buffers it inherited from the test process.
                _exit(2);
            }
            ::prctl(PR_SET_NAME, command);
            const int fd = BoundSocket(Family::Ipv4, SOCK_DGRAM);
            if (!SendTo(fd, Family::Ipv4, receiver)) {
                _exit(3);
            }
            // Two 64-bit values, 16 bytes, are far below the size up to which a pipe write is
            // atomic, so the parent's single read gets both or none.
            const std::uint64_t facts[2] = {InodeOf(fd), LocalEnd(fd).port};
            if (::write(report[1], facts, sizeof facts) != sizeof facts) {
                _exit(4);
            }
            char ignored;
            // Nothing is ever written to this pipe. The read blocks until the parent closes its
            // end and then returns 0.
            while (::read(hold[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        std::uint64_t facts[2] = {};
        // The parent has closed its copy of the write end, so a child that exits early gives end
        // of file here instead of a hang, and `inode` stays 0.
        if (pid > 0 && ::read(report[0], facts, sizeof facts) == sizeof facts) {
            inode = facts[0];
            local.address = {127, 0, 0, 1};
            local.port = static_cast<std::uint16_t>(facts[1]);
        }
        ::close(report[0]);
    }
    PlacedChild(const PlacedChild&) = delete;
    PlacedChild& operator=(const PlacedChild&) = delete;
    // The pipe must be closed before the wait: that is what lets the child exit, and in the other
    // order both processes would wait for each other.
    ~PlacedChild() {
        ::close(hold[1]);
        if (pid > 0) {
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::string directory;
    // Stays 0 when a pipe, the fork or a step in the child failed; tests check it before using
    // `local`.
    std::uint64_t inode = 0;
    End local;

  private:
    pid_t pid = -1;
    int hold[2] = {-1, -1};
};

// Cgroup directories made for one test, removed innermost first when the object goes (after
// the processes in them have been reaped).
class TestCgroups {
  public:
    explicit TestCgroups(std::string mountPoint) : mount(std::move(mountPoint)) {}
    TestCgroups(const TestCgroups&) = delete;
    TestCgroups& operator=(const TestCgroups&) = delete;
    ~TestCgroups() {
        // A cgroup that still has child cgroups cannot be removed, so the last one made goes
        // first.
        for (auto made = paths.rbegin(); made != paths.rend(); ++made) {
            // The kernel can answer EBUSY for a moment after the last process has gone. That is
            // retried for up to 100 times 10 ms, about a second; another error ends the attempts
            // at once.
            for (int attempt = 0; attempt < 100 && ::rmdir(made->c_str()) != 0 && errno == EBUSY;
                 ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    // False with errno set when the directory cannot be made.
    bool Make(const std::string& cgroup) {
        const std::string path = mount + "/" + cgroup;
        // Makes one level only, so a parent has to be made before its children. A directory that
        // already exists counts as a failure and is not recorded, so the destructor never removes
        // one this object did not make.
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

// Follows the whole chain for real processes: from flow to socket owner, from its cgroup id to a
// path, and from that path to an application's identity.
TEST(SocketLookupInCgroups, NamesChildrenPlacedIntoDesktopStyleCgroups) {
    const std::string missing = NetworkNamespaces::MissingPrivilege();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string mount = CgroupHierarchy::FindMount();
    if (mount.empty()) {
        GTEST_SKIP() << "no cgroup2 hierarchy is mounted";
    }
    // The pid keeps test runs going on at the same time from colliding on the name.
    const std::string top = "ratewick-test-" + std::to_string(::getpid()) + ".slice";
    // The names drive the expected identities: "app-gnome-alpha-4242.scope" yields "alpha", and
    // the flatpak scope yields "org.example.Beta". The session scope names no application, so that
    // child is known by its command, "exe:rwk-session".
    const std::string app = top + "/app-gnome-alpha-4242.scope";
    const std::string flatpak = top + "/app-flatpak-org.example.Beta-4343.scope";
    const std::string session = top + "/session-9.scope";
    NetworkNamespaces net;
    std::string why;
    ASSERT_TRUE(net.Create(why)) << why;
    // Declared after the namespaces and before the children: removed after they are reaped.
    TestCgroups cgroups(mount);
    // Failing to make the top directory means the hierarchy cannot be used here, so the test
    // skips. Once that has worked, a failure further down is a real one.
    if (!cgroups.Make(top)) {
        GTEST_SKIP() << "cgroup2 at " << mount << " is not writable: " << std::strerror(errno);
    }
    ASSERT_TRUE(cgroups.Make(app) && cgroups.Make(flatpak) && cgroups.Make(session))
        << std::strerror(errno);

    Socket receiver(BoundSocket(Family::Ipv4, SOCK_DGRAM));
    const End receiverEnd = LocalEnd(receiver.fd);
    const struct {
        std::string cgroup;
        const char* command;
        AppIdentifier::Identity identity;
    } cases[] = {
        {app, "rwk-alpha", {AppIdentifier::Kind::Application, "alpha", "alpha"}},
        {flatpak,
         "rwk-beta",
         {AppIdentifier::Kind::Application, "org.example.Beta", "org.example.Beta"}},
        {session,
         "rwk-session",
         {AppIdentifier::Kind::Executable, "exe:rwk-session", "rwk-session"}},
    };
    SocketOwnerLookup lookup;
    // Created after the cgroups, so that a walk of the tree finds them already there. This one
    // runs on the default clock, where waiting for another walk would cost real time.
    CgroupHierarchy hierarchy(mount);
    const AppIdentifier identifier(mount, ::getuid());
    for (const auto& c : cases) {
        // Lives for one round: the child is reaped at the end of the loop body, so the cgroups are
        // empty by the time `cgroups` removes them.
        PlacedChild child(mount, c.cgroup, c.command, receiverEnd);
        ASSERT_NE(child.inode, 0u) << c.cgroup << ": the child did not report its socket";
        const SocketOwnerLookup::Owner owner =
            lookup.Find(FlowBetween(Protocol::Udp, Family::Ipv4, child.local, receiverEnd));
        ASSERT_TRUE(owner.found) << c.cgroup << ": " << owner.reason;
        EXPECT_EQ(owner.inode, child.inode) << c.cgroup;
        EXPECT_EQ(owner.uid, ::getuid()) << c.cgroup;
        EXPECT_EQ(owner.cgroupId, DirectoryInode(child.directory)) << c.cgroup;
        const std::optional<std::string> path = hierarchy.PathOf(owner.cgroupId);
        // The path comes back relative to the mount, in the same form in which the cgroup was
        // made.
        EXPECT_EQ(path, c.cgroup);
        EXPECT_EQ(identifier.Identify(path, owner.uid, owner.inode), c.identity) << c.cgroup;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SocketLookup, ::testing::Values(Family::Ipv4, Family::Ipv6),
                         [](const auto& info) {
                             // Used as the suffix of the test's name, where googletest accepts
                             // only letters, digits and underscores.
                             return info.param == Family::Ipv4 ? "Ipv4" : "Ipv6";
                         });

} // namespace
