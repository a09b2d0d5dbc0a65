/*
 * Tests which NetworkManager connections get marked as metered when a plan's allowance is reached,
 * and how the marks are set back. The selection is tested as a plain function of the binding, the
 * current networks and an address lookup. Marking and undoing run against a mock NetworkManager,
 * which has to be started first: the fixture adds connections and reads them back through
 * Driver(), while MeteredAtAllowance reaches the same mock through its address. Answers arrive
 * through the event loop, so Mark is waited for by its callback and Undo by Busy.
 */
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QTest>
#include <QVariantMap>

#include <optional>

#include <gtest/gtest.h>

#include "storage/MeteredMarks.h"
#include "tests/networkmanager/StandInNetworkManager.h"
#include "tests/storage/TempDirectory.h"
#include "ui/MeteredAtAllowance.h"

namespace {

using namespace stand_in;
using ConnectionSettings = QMap<QString, QVariantMap>;
using Binding = MeteredAtAllowance::Binding;

const QString kHotspot = QStringLiteral("5f1c8a7e-2b3d-4e6f-9a0b-1c2d3e4f5a6b");
const QString kHome = QStringLiteral("0b9a8c7d-6e5f-4a3b-2c1d-0e9f8a7b6c5d");

NetworkIdentity On(const std::string& id, std::int32_t ifindex, const std::string& name = {}) {
    NetworkIdentity network;
    network.id = id;
    network.name = name;
    network.ifindex = ifindex;
    return network;
}

QStringList Uuids(const std::vector<MeteredAtAllowance::Connection>& connections) {
    QStringList uuids;
    for (const auto& connection : connections) {
        uuids << connection.uuid + QLatin1Char('=') + connection.name;
    }
    return uuids;
}

// Which connections a profile's allowance marks, by how the profile is bound: only
// NetworkManager's, each once, and a bound one also while the host is away from it.
TEST(MeteredConnections, FollowTheProfilesBinding) {
    // The hotspot is there twice, on interfaces 4 and 5, to show that a connection is listed once
    // however many interfaces carry it; the gateway entry has no "nm/" id and so must not be
    // listed at all.
    const std::vector<NetworkIdentity> current = {On("nm/" + kHome.toStdString(), 2, "Home"),
                                                  On("gateway/usb0/02:00:00:00:00:01", 3),
                                                  On("nm/" + kHotspot.toStdString(), 4, "Pixel 7"),
                                                  On("nm/" + kHotspot.toStdString(), 5, "Pixel 7")};
    // Takes the place of InterfaceHolding, so the cases don't depend on the host's addresses; 0
    // means that no interface holds the address.
    const auto interfaceOf = [](const std::string& address) -> std::int32_t {
        return address == "192.168.1.5" ? 2 : address == "10.0.0.9" ? 3 : 0;
    };
    struct Case {
        Binding binding;
        QStringList expected;
    };
    // A binding by address goes through the lookup: the first one gives interface 2, whose network
    // id is "nm/" plus Home's uuid. A binding by network that is not current, nm/gone-uuid, still
    // yields a connection, with the uuid serving as its name.
    const Case cases[] = {
        {{"", "nm/" + kHotspot.toStdString()}, {kHotspot + QStringLiteral("=Pixel 7")}},
        {{"", "nm/gone-uuid"}, {QStringLiteral("gone-uuid=gone-uuid")}},
        {{"", "gateway/usb0/02:00:00:00:00:01"}, {}},
        {{"192.168.1.5", ""}, {kHome + QStringLiteral("=Home")}},
        {{"10.0.0.9", ""}, {}},   // a network NetworkManager does not manage
        {{"172.16.0.1", ""}, {}}, // an address the host no longer holds
        {{"*", ""}, {kHome + QStringLiteral("=Home"), kHotspot + QStringLiteral("=Pixel 7")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Uuids(MeteredAtAllowance::ConnectionsOf(c.binding, current, interfaceOf)),
                  c.expected)
            << c.binding.ip << c.binding.network;
    }
    // The loopback interface has index 1 on Linux, which makes the answer predictable; text that
    // is not an address gives 0, like an address nobody holds.
    EXPECT_EQ(MeteredAtAllowance::InterfaceHolding("127.0.0.1"), 1);
    EXPECT_EQ(MeteredAtAllowance::InterfaceHolding("not an address"), 0);
}

class MeteredAtTheAllowance : public StandInNetworkManager {
  protected:
    void SetUp() override {
        StandInNetworkManager::SetUp();
        // The nested map has to be known to Qt's D-Bus type system before AddConnection can send
        // it or MeteredOf can read it back.
        qDBusRegisterMetaType<ConnectionSettings>();
    }

    // A connection named `name`, with "connection.metered" at `metered` when given.
    QString AddConnection(const QString& uuid, const QString& name, std::optional<int> metered) {
        ConnectionSettings settings;
        settings[QStringLiteral("connection")] = {
            {QStringLiteral("id"), name},
            {QStringLiteral("uuid"), uuid},
            {QStringLiteral("type"), QStringLiteral("802-11-wireless")}};
        // Without a value the key is left out altogether, which MeteredOf reports as -1, apart
        // from an explicit 0.
        if (metered) {
            settings[QStringLiteral("connection")][QStringLiteral("metered")] = *metered;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            kService, QStringLiteral("/org/freedesktop/NetworkManager/Settings"),
            QStringLiteral("org.freedesktop.NetworkManager.Settings"),
            QStringLiteral("AddConnection"));
        call << QVariant::fromValue(settings);
        const QDBusMessage reply = Driver().call(call, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusObjectPath>().path();
    }
    // The connection's "connection.metered" as NetworkManager has it; -1 when unset.
    int MeteredOf(const QString& path) {
        const QDBusMessage reply =
            Driver().call(QDBusMessage::createMethodCall(
                              kService, path,
                              QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection"),
                              QStringLiteral("GetSettings")),
                          QDBus::Block, 5000);
        const ConnectionSettings settings =
            qdbus_cast<ConnectionSettings>(reply.arguments().value(0).value<QDBusArgument>());
        return settings.value(QStringLiteral("connection"))
            .value(QStringLiteral("metered"), -1)
            .toInt();
    }
    // Mark's sentences, once every connection has answered.
    static QString MarkAndWait(MeteredAtAllowance& actions, const std::string& profile,
                               CalendarDay first,
                               const std::vector<MeteredAtAllowance::Connection>& connections) {
        // Optional, so that an empty answer can be told from none yet; after ten seconds without
        // one the test fails and an empty text is returned.
        std::optional<QString> said;
        actions.Mark(profile, first, connections, [&said](const QString& text) { said = text; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return said.has_value(); }, 10000));
        return said.value_or(QString());
    }
    // Undo is called without a callback, so the end of its work is seen by polling Busy while the
    // event loop delivers the replies.
    static bool Settled(MeteredAtAllowance& actions) {
        return QTest::qWaitFor([&] { return !actions.Busy(); }, 10000);
    }
};

// At the allowance the hotspot is marked and recorded, a connection the user already had
// metered is left alone and not recorded; after a restart the mark stays through its period
// and is set back when the next one starts.
TEST_F(MeteredAtTheAllowance, MarksOnceAndSetsBackAtTheNextPeriod) {
    ASSERT_TRUE(StartMock());
    const QString hotspot = AddConnection(kHotspot, QStringLiteral("Pixel 7"), std::nullopt);
    const QString home = AddConnection(kHome, QStringLiteral("Home"), 1);
    TempDirectory dir;
    const std::string path = dir.Prefix() + "state/metered-marks";
    const CalendarDay december{2026, 12, 14};
    {
        // Lives in its own block so that it is gone before the restart below, which can then know
        // the mark from the file alone.
        MeteredAtAllowance actions(address, path);
        const QString said =
            MarkAndWait(actions, "Phone", december,
                        {{kHotspot, QStringLiteral("Pixel 7")}, {kHome, QStringLiteral("Home")}});
        EXPECT_TRUE(said.contains(
            QStringLiteral("Pixel 7 is now marked as metered until the period ends.")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("Home was already marked as metered.")))
            << said.toStdString();
        EXPECT_EQ(MeteredOf(hotspot), 1);
        EXPECT_EQ(MeteredOf(home), 1);
        // Marked by Ratewick already: not set again, nor its first value lost.
        EXPECT_TRUE(MarkAndWait(actions, "Other", december, {{kHotspot, QStringLiteral("Pixel 7")}})
                        .contains(QStringLiteral("already marked as metered until its period")));
    }
    MeteredAtAllowance restarted(address, path);
    std::string reason;
    ASSERT_TRUE(restarted.Load(reason)) << reason;
    // The unset value was recorded as 0, the value to go back to. Phone still owns the mark
    // although Other asked as well, and Home is absent because it was metered beforehand.
    ASSERT_EQ(restarted.Marks().marks,
              (std::vector<MeteredMarks::Mark>{{kHotspot.toStdString(), 0, "Phone", december}}));

    // The period start equals the recorded one, so the mark is still due. Nothing is sent, which
    // is why Busy can be checked at once.
    restarted.Undo({{"Phone", true, december}});
    EXPECT_FALSE(restarted.Busy());
    EXPECT_EQ(MeteredOf(hotspot), 1);

    // A first day one month later starts a new period and ends the mark. The hotspot gets the
    // recorded 0 rather than being unset again, and Home, never recorded, keeps its 1.
    restarted.Undo({{"Phone", true, CalendarDay{2027, 1, 14}}});
    ASSERT_TRUE(Settled(restarted));
    EXPECT_EQ(MeteredOf(hotspot), 0);
    EXPECT_EQ(MeteredOf(home), 1);
    EXPECT_TRUE(restarted.Marks().marks.empty());
    // Reads the file through a separate object to show that the removal reached the disk, not just
    // the marks in memory.
    MeteredMarks kept;
    ASSERT_TRUE(kept.Load(path, reason));
    EXPECT_TRUE(kept.marks.empty());
}

// A plan whose action is changed, or a profile removed, sets its mark back too; a change that
// needs a password says so, and NetworkManager not running is said rather than waited for.
TEST_F(MeteredAtTheAllowance, UndoesForAGonePlanAndSaysWhyNot) {
    ASSERT_TRUE(StartMock());
    const QString hotspot = AddConnection(kHotspot, QStringLiteral("Pixel 7"), 2);
    MeteredAtAllowance actions(address, std::string());
    const CalendarDay december{2026, 12, 14};
    MarkAndWait(actions, "Phone", december, {{kHotspot, QStringLiteral("Pixel 7")}});
    EXPECT_EQ(MeteredOf(hotspot), 1);
    // Same period as the mark, but the flag is false: the plan no longer asks for marking, and
    // that alone sets the mark back.
    actions.Undo({{"Phone", false, december}});
    ASSERT_TRUE(Settled(actions));
    EXPECT_EQ(MeteredOf(hotspot), 2) << "the user's own \"no\" comes back";

    MarkAndWait(actions, "Phone", december, {{kHotspot, QStringLiteral("Pixel 7")}});
    actions.Undo({});
    ASSERT_TRUE(Settled(actions));
    EXPECT_EQ(MeteredOf(hotspot), 2);

    // Replaces Update on the hotspot's object alone with one that raises PermissionDenied, so
    // reading the settings still works and just the write is refused.
    Call(QStringLiteral("AddMethod"),
         {QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection"),
          QStringLiteral("Update"), QStringLiteral("a{sa{sv}}"), QString(),
          QStringLiteral("raise dbus.exceptions.DBusException('Insufficient privileges', "
                         "name='org.freedesktop.NetworkManager.Settings.PermissionDenied')")},
         hotspot);
    EXPECT_EQ(MarkAndWait(actions, "Phone", december, {{kHotspot, QStringLiteral("Pixel 7")}}),
              QStringLiteral("Marking Pixel 7 as metered needs an administrator's password; it "
                             "was left as it was."));
    // A refused mark must not be recorded, or a later Undo would set back a value that was never
    // changed.
    EXPECT_TRUE(actions.Marks().marks.empty());
    EXPECT_EQ(MarkAndWait(actions, "Phone", december, {}),
              QStringLiteral("No NetworkManager connection carries this profile now: none was "
                             "marked as metered."));
    StopMock();
    EXPECT_EQ(MarkAndWait(actions, "Phone", december, {{kHotspot, QStringLiteral("Pixel 7")}}),
              QStringLiteral("Pixel 7 was not marked as metered: NetworkManager is not running."));
}

} // namespace
