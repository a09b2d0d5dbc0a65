#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "networkmanager/NetworkManagerReader.h"
#include "tests/networkmanager/StandInNetworkManager.h"

namespace {

using namespace stand_in;

bool Shows(const NetworkManagerReader& reader, const char* name) {
    return reader.Networks().size() == 1 && reader.Networks()[0].name == name;
}

// A laptop moves from home Wi-Fi to the phone's hotspot and back: each connection is reported
// with its own id, SSID and NetworkManager's guess at whether it is metered.
TEST_F(StandInNetworkManager, FollowsTheActiveConnectionFromHomeToAHotspotAndBack) {
    ASSERT_TRUE(StartMock());
    NetworkManagerReader reader(address);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader.Running(); }, 5000));
    EXPECT_TRUE(reader.Networks().empty());
    int changes = 0;
    QObject::connect(&reader, &NetworkManagerReader::Changed, [&] { ++changes; });

    const QString device = Call(QStringLiteral("AddWiFiDevice"),
                                {QStringLiteral("wlan0"), QStringLiteral("wlan0"), 100});
    Call(QStringLiteral("AddProperty"),
         {kDevice, QStringLiteral("Metered"), QVariant::fromValue(QDBusVariant(4u))}, device);
    const QString homeAp = Call(QStringLiteral("AddAccessPoint"),
                                {device, QStringLiteral("home"), QStringLiteral("Home"),
                                 QStringLiteral("02:00:00:00:00:10"), 2u, 2412u, 54000u,
                                 QVariant::fromValue(uchar{80}), 0x100u});
    const QString hotspotAp = Call(QStringLiteral("AddAccessPoint"),
                                   {device, QStringLiteral("hotspot"), QStringLiteral("Pixel 7"),
                                    QStringLiteral("02:00:00:00:00:20"), 2u, 2437u, 54000u,
                                    QVariant::fromValue(uchar{60}), 0x100u});
    const QString home = Call(QStringLiteral("AddWiFiConnection"),
                              {device, QStringLiteral("home"), QStringLiteral("Home"), QString()});
    const QString hotspot =
        Call(QStringLiteral("AddWiFiConnection"),
             {device, QStringLiteral("hotspot"), QStringLiteral("Pixel 7"), QString()});
    const auto activate = [&](const QString& connection, const QString& ap, const char* name) {
        return Call(QStringLiteral("AddActiveConnection"),
                    {QStringList{device}, connection, ap, QString::fromLatin1(name), 2u});
    };

    QString active = activate(home, homeAp, "a1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(reader, "Home"); }, 5000));
    const NetworkIdentity atHome = reader.Networks()[0];
    EXPECT_TRUE(atHome.id.starts_with("nm/")) << atHome.id;
    EXPECT_GT(atHome.id.size(), 3u);
    EXPECT_EQ(atHome.type, NetworkIdentity::Type::WiFi);
    EXPECT_EQ(atHome.ssid, "Home");
    EXPECT_EQ(atHome.interfaceName, "wlan0");
    EXPECT_EQ(atHome.metered, NetworkIdentity::Metered::GuessNo);
    EXPECT_FALSE(atHome.IsMetered());

    // NetworkManager takes the old connection down, guesses the Android hotspot metered, and
    // brings the new one up.
    Call(QStringLiteral("RemoveActiveConnection"), {device, active});
    SetMetered(device, 3);
    active = activate(hotspot, hotspotAp, "a2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(reader, "Pixel 7"); }, 5000));
    const NetworkIdentity onHotspot = reader.Networks()[0];
    EXPECT_NE(onHotspot.id, atHome.id);
    EXPECT_EQ(onHotspot.ssid, "Pixel 7");
    EXPECT_EQ(onHotspot.metered, NetworkIdentity::Metered::GuessYes);
    EXPECT_TRUE(onHotspot.IsMetered());

    // The user marks the hotspot metered by hand: the same network, now surely metered.
    SetMetered(device, 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return reader.Networks()[0].metered == NetworkIdentity::Metered::Yes; }, 5000));
    EXPECT_EQ(reader.Networks()[0].id, onHotspot.id);

    Call(QStringLiteral("RemoveActiveConnection"), {device, active});
    SetMetered(device, 4);
    activate(home, homeAp, "a3");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(reader, "Home"); }, 5000));
    EXPECT_EQ(reader.Networks()[0], atHome) << "the same connection is the same network";
    // Changes that arrive together are read once, not once per signal.
    EXPECT_LT(changes, 12);
}

// No NetworkManager on the bus, one that goes away, and no bus at all: "not running", no
// networks, and the reader notices NetworkManager when it comes.
TEST_F(StandInNetworkManager, SaysNotRunningCleanly) {
    {
        NetworkManagerReader noBus(QStringLiteral("unix:path=/nonexistent/ratewick-test-bus"));
        EXPECT_FALSE(noBus.Running());
        EXPECT_TRUE(noBus.Networks().empty());
    }
    NetworkManagerReader reader(address);
    EXPECT_FALSE(reader.Running());
    ASSERT_TRUE(StartMock());
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader.Running(); }, 5000));
    const QString device = Call(QStringLiteral("AddEthernetDevice"),
                                {QStringLiteral("eth0"), QStringLiteral("eth0"), 100});
    EXPECT_FALSE(device.startsWith(QStringLiteral("error")));

    StopMock();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.Running(); }, 5000));
    EXPECT_TRUE(reader.Networks().empty());
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
