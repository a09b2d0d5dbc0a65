// The networks of now: NetworkManager's connections where it has the interface, the default
// gateway's network elsewhere, named through KnownNetworks. Against python3-dbusmock's
// NetworkManager on a private bus and a real default gateway in a private pair of network
// namespaces; the real system bus and the host's own routes are never read.
#include <QCoreApplication>
#include <QTest>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "networkmanager/CurrentNetworks.h"
#include "tests/capture/NetworkNamespaces.h"
#include "tests/networkmanager/StandInNetworkManager.h"
#include "tests/storage/TempDirectory.h"

namespace {

NetworkIdentity Network(std::int32_t ifindex, const char* id, const char* name = "") {
    NetworkIdentity network;
    network.ifindex = ifindex;
    network.id = id;
    network.name = name;
    return network;
}

TEST(CurrentNetworksCombine, NetworkManagerWinsItsInterfacesAndTheGatewayFillsTheRest) {
    KnownNetworks known;
    const std::vector<NetworkIdentity> managed{
        Network(3, "nm/home", "Home"),
        Network(3, "nm/vpn-on-same-device", "Second on wlan0"), // one network per interface
        Network(0, "nm/no-device", "Unplugged"),                // on no interface: left out
        Network(9, "nm/tether", "Phone"),
    };
    const std::vector<NetworkIdentity> gateways{
        Network(3, "gateway/wlan0/02:00:00:00:00:03"), // NetworkManager has wlan0
        Network(2, "gateway/eth0/02:00:00:00:00:02"),
        Network(5, "gateway/usb0/02:00:00:00:00:05"),
    };
    const std::vector<NetworkIdentity> combined =
        CurrentNetworks::Combine(managed, gateways, known);
    EXPECT_EQ(combined, (std::vector<NetworkIdentity>{
                            Network(2, "gateway/eth0/02:00:00:00:00:02", "Network 1"),
                            Network(3, "nm/home", "Home"),
                            Network(5, "gateway/usb0/02:00:00:00:00:05", "Network 2"),
                            Network(9, "nm/tether", "Phone"),
                        }));
    // Without NetworkManager the gateway of wlan0 shows, with its next name; the others keep
    // theirs.
    const std::vector<NetworkIdentity> fallback = CurrentNetworks::Combine({}, gateways, known);
    ASSERT_EQ(fallback.size(), 3u);
    EXPECT_EQ(fallback[0].name, "Network 1");
    EXPECT_EQ(fallback[1], Network(3, "gateway/wlan0/02:00:00:00:00:03", "Network 3"));
}

// The stand-in NetworkManager on its private bus, and the pair of namespaces whose near end has a
// default route through the far end.
class CurrentNetworksLive : public stand_in::StandInNetworkManager {
  protected:
    void SetUp() override {
        if (const std::string missing = NetworkNamespaces::MissingPrivilege(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        StandInNetworkManager::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string why;
        ASSERT_TRUE(pair.Create(why)) << why;
        ASSERT_TRUE(NetworkNamespaces::Run("ip route add default via 198.18.0.2 dev rwk0"));
    }

    // Sends one datagram out through the default route (to the discard port, inside the pair),
    // so that the kernel resolves the gateway's hardware address.
    static void Nudge() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "198.19.0.1", &to.sin_addr);
        sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(fd);
    }

    static bool Shows(const CurrentNetworks& networks, const std::string& id,
                      const std::string& name) {
        return networks.Networks().size() == 1 && networks.Networks()[0].id == id &&
               networks.Networks()[0].name == name;
    }

    NetworkNamespaces pair;
};

// Without NetworkManager the gateway's network shows as "Network 1"; NetworkManager taking the
// interface replaces it with its connection, and letting go of it brings the same fallback back;
// another gateway behind the same interface is a new network, and the names are kept on disk.
TEST_F(CurrentNetworksLive, FollowsNetworkManagerAndTheGatewayFallback) {
    TempDirectory state;
    const std::string knownPath = state.Prefix() + "networks";
    CurrentNetworks networks(address, knownPath);
    int changes = 0;
    QObject::connect(&networks, &CurrentNetworks::Changed, [&] { ++changes; });
    EXPECT_TRUE(networks.Networks().empty()) << "the gateway is not resolved yet";

    Nudge();
    const std::string first = "gateway/rwk0/02:00:00:00:00:02";
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(networks, first, "Network 1"); }, 5000));
    EXPECT_EQ(changes, 1);
    const auto rwk0 = static_cast<std::int32_t>(if_nametoindex("rwk0"));
    ASSERT_TRUE(networks.OnInterface(rwk0));
    EXPECT_FALSE(networks.OnInterface(rwk0 + 1000));

    ASSERT_TRUE(StartMock());
    const QString device = Call(QStringLiteral("AddWiFiDevice"),
                                {QStringLiteral("wlan0"), QStringLiteral("rwk0"), 100});
    const QString ap = Call(QStringLiteral("AddAccessPoint"),
                            {device, QStringLiteral("hotspot"), QStringLiteral("Pixel 7"),
                             QStringLiteral("02:00:00:00:00:20"), 2u, 2437u, 54000u,
                             QVariant::fromValue(uchar{60}), 0x100u});
    const QString connection =
        Call(QStringLiteral("AddWiFiConnection"),
             {device, QStringLiteral("hotspot"), QStringLiteral("Pixel 7"), QString()});
    const QString active = Call(QStringLiteral("AddActiveConnection"),
                                {QStringList{device}, connection, ap, QStringLiteral("a1"), 2u});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return networks.Networks().size() == 1 &&
                   networks.Networks()[0].id.starts_with("nm/") &&
                   networks.Networks()[0].name == "Pixel 7";
        },
        5000));
    EXPECT_TRUE(networks.ManagedByNetworkManager());
    EXPECT_EQ(networks.Networks()[0].ifindex, rwk0);

    StopMock();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(networks, first, "Network 1"); }, 5000));

    ASSERT_TRUE(pair.RunFar("ip link set rwk1 address 02:00:00:00:00:22"));
    ASSERT_TRUE(NetworkNamespaces::Run("ip neigh flush dev rwk0"));
    Nudge();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Shows(networks, "gateway/rwk0/02:00:00:00:00:22", "Network 2"); }, 5000));
    EXPECT_EQ(networks.KnownNetworksProblem(), "");
    KnownNetworks kept;
    std::string why;
    ASSERT_TRUE(kept.Load(knownPath, why)) << why;
    EXPECT_EQ(kept.Entries().size(), 2u);
    static_cast<void>(active);
}

// The user names the fallback network: the map shows the name at once and says so, the file
// keeps it (a later run reads it back), and a name the file could not carry, an unknown network
// and a NetworkManager connection are refused with nothing changed.
TEST_F(CurrentNetworksLive, RenamesTheFallbackNetworkAndKeepsTheName) {
    TempDirectory state;
    const std::string knownPath = state.Prefix() + "networks";
    CurrentNetworks networks(address, knownPath);
    Nudge();
    const std::string first = "gateway/rwk0/02:00:00:00:00:02";
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(networks, first, "Network 1"); }, 5000));
    int changes = 0;
    QObject::connect(&networks, &CurrentNetworks::Changed, [&] { ++changes; });

    const std::pair<std::string, std::string> refused[] = {
        {first, ""},
        {first, "Two\nlines"},
        {first, "Carriage\rreturn"},
        {first, "Tab\there"},
        {"gateway/rwk0/02:00:00:00:00:99", "Unknown"},
        {"nm/home", "Home"},
    };
    for (const auto& [id, name] : refused) {
        EXPECT_FALSE(networks.Rename(id, name)) << id << " " << name;
    }
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(Shows(networks, first, "Network 1"));

    ASSERT_TRUE(networks.Rename(first, "Phone hotspot"));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(Shows(networks, first, "Phone hotspot"));
    ASSERT_EQ(networks.KnownEntries().size(), 1u);
    EXPECT_EQ(networks.KnownEntries()[0].name, "Phone hotspot");
    EXPECT_EQ(networks.KnownNetworksProblem(), "");
    networks.Refresh();
    EXPECT_TRUE(Shows(networks, first, "Phone hotspot")) << "a refresh keeps the name";

    KnownNetworks kept;
    std::string why;
    ASSERT_TRUE(kept.Load(knownPath, why)) << why;
    ASSERT_NE(kept.Find(first), nullptr);
    EXPECT_EQ(kept.Find(first)->name, "Phone hotspot");
    CurrentNetworks later(address, knownPath);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Shows(later, first, "Phone hotspot"); }, 5000));
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
