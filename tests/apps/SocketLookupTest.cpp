// The socket diagnostics lookup against real sockets on the loopback of a private network
// namespace, and the naming of a child process placed into cgroups named like desktop units.
// Skips without the privilege to make a namespace; no traffic leaves its loopback.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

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
    int fd = -1;
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }
    void Close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

std::uint64_t InodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

struct End {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
};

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
        if (line.rfind("0::", 0) == 0) {
            return line.substr(3);
        }
    }
    return {};
}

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
        ASSERT_TRUE(net.Create(why, true)) << why;
        const std::string mount = CgroupHierarchy::FindMount();
        if (!mount.empty()) {
            ownCgroupId = DirectoryInode(mount + OwnCgroupPath());
        }
    }

    void ExpectOwnSocket(const SocketOwnerLookup::Owner& owner, int fd) {
        EXPECT_TRUE(owner.found) << owner.reason;
        EXPECT_EQ(owner.uid, ::getuid());
        EXPECT_EQ(owner.inode, InodeOf(fd));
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
    Socket unconnected(BoundSocket(family, SOCK_DGRAM));
    ASSERT_TRUE(SendTo(unconnected.fd, family, receiverEnd));
    Socket connected(BoundSocket(family, SOCK_DGRAM));
    ASSERT_TRUE(ConnectTo(connected.fd, family, receiverEnd));
    ASSERT_TRUE(SendTo(connected.fd, family, receiverEnd));

    SocketOwnerLookup lookup;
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
    remote.port = static_cast<std::uint16_t>(nobody.port == 65535 ? 1 : nobody.port + 1);

    SocketOwnerLookup lookup;
    for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
        const SocketOwnerLookup::Owner owner =
            lookup.Find(FlowBetween(protocol, family, nobody, remote));
        EXPECT_FALSE(owner.found);
        EXPECT_EQ(owner.reason, "no such socket");
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SocketLookup, ::testing::Values(Family::Ipv4, Family::Ipv6),
                         [](const auto& info) {
                             return info.param == Family::Ipv4 ? "Ipv4" : "Ipv6";
                         });

} // namespace
