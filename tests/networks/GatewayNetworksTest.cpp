#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "networks/GatewayNetworks.h"
#include "networks/KnownNetworks.h"
#include "tests/capture/NetworkNamespaces.h"

namespace {

// Sends one datagram to `address` port 9 (discard) through the default route, so that the kernel
// resolves the gateway's hardware address; it never leaves the pair.
void Nudge(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, address, &to.sin_addr);
    sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

// The networks once one is found whose id is not `other`, waiting up to two seconds.
std::vector<NetworkIdentity> NetworksOtherThan(const std::string& other) {
    std::vector<NetworkIdentity> networks;
    for (int i = 0; i < 100; ++i) {
        networks.clear();
        if (GatewayNetworks::Read(networks) && !networks.empty() && networks[0].id != other) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return networks;
}

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 2000) == 1;
}

// The near end's default route goes through the far end, whose hardware address the test sets:
// the gateway is found as the kernel resolves it, and another hardware address behind the same
// interface is another network with the next name.
TEST(GatewayNetworks, TheGatewaysHardwareAddressNamesTheNetwork) {
    if (const std::string missing = NetworkNamespaces::MissingPrivilege(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    NetworkNamespaces pair;
    std::string why;
    ASSERT_TRUE(pair.Create(why)) << why;
    GatewayNetworks watch;
    ASSERT_GE(watch.Descriptor(), 0);

    std::vector<NetworkIdentity> networks;
    ASSERT_TRUE(GatewayNetworks::Read(networks));
    EXPECT_TRUE(networks.empty()) << "no default route yet";

    ASSERT_TRUE(NetworkNamespaces::Run("ip route add default via 198.18.0.2 dev rwk0"));
    EXPECT_TRUE(Readable(watch.Descriptor()));
    EXPECT_TRUE(watch.Drain());
    // The gateway is not resolved until the host talks to it.
    ASSERT_TRUE(GatewayNetworks::Read(networks));
    EXPECT_TRUE(networks.empty());

    Nudge("198.19.0.1");
    networks = NetworksOtherThan("");
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].id, "gateway/rwk0/02:00:00:00:00:02");
    EXPECT_EQ(networks[0].interfaceName, "rwk0");
    EXPECT_GT(networks[0].ifindex, 0);
    KnownNetworks known;
    EXPECT_EQ(known.NameFor(networks[0].id), "Network 1");

    // Another router takes the gateway's address: the far end's hardware address changes.
    ASSERT_TRUE(pair.RunFar("ip link set rwk1 address 02:00:00:00:00:22"));
    ASSERT_TRUE(NetworkNamespaces::Run("ip neigh flush dev rwk0"));
    watch.Drain();
    Nudge("198.19.0.1");
    networks = NetworksOtherThan("gateway/rwk0/02:00:00:00:00:02");
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].id, "gateway/rwk0/02:00:00:00:00:22");
    EXPECT_TRUE(watch.Drain()) << "the neighbour change was announced";
    EXPECT_EQ(known.NameFor(networks[0].id), "Network 2");
}

// An IPv6-only link: the router is known by its link-local address.
TEST(GatewayNetworks, AnIpv6RouterNamesTheNetwork) {
    if (const std::string missing = NetworkNamespaces::MissingPrivilege(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    NetworkNamespaces pair;
    std::string why;
    ASSERT_TRUE(pair.Create(why, true)) << why;
    ASSERT_TRUE(NetworkNamespaces::Run("ip -6 route add default via fe80::2 dev rwk0"));
    std::vector<NetworkIdentity> networks;
    ASSERT_TRUE(GatewayNetworks::Read(networks));
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].id, "gateway/rwk0/02:00:00:00:00:02");
}

} // namespace
