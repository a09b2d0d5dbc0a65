/*
 * Drives `MeteredMark` against a mock NetworkManager on a private bus and checks both its answers
 * and the settings left behind. `AddConnection` creates a profile through D-Bus, `Mark` sets the
 * value and waits for the `Finished` signal, and `Stored` reads the profile back over the driver's
 * own connection as text. Comparing that text before and after shows whether a change touched
 * other settings. The mock has to be started before a connection is added, and the failure cases
 * end by stopping it.
 */
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QSignalSpy>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "networkmanager/MeteredMark.h"
#include "tests/networkmanager/StandInNetworkManager.h"

namespace {

using namespace stand_in;
using ConnectionSettings = QMap<QString, QVariantMap>;
const QString kSettings = QStringLiteral("org.freedesktop.NetworkManager.Settings");
// The interface of a single connection, called on that connection's object path; `kSettings` is
// the interface of the object that adds connections.
const QString kConnection = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");

// The default `previous` of -2 matches no expected result, since failures report -1, so a missing
// answer cannot pass for a real `Failed`.
struct Result {
    MeteredMark::Outcome outcome = MeteredMark::Outcome::Failed;
    int previous = -2;
    bool operator==(const Result&) const = default;
};

// Lets gtest print a mismatch as outcome number and previous value instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Result& r) {
    return out << static_cast<int>(r.outcome) << "/" << r.previous;
}

class MarkMetered : public StandInNetworkManager {
  protected:
    void SetUp() override {
        StandInNetworkManager::SetUp();
        // Qt can only marshal the nested map once its type is registered, so this has to come
        // before `AddConnection` sends one.
        qDBusRegisterMetaType<ConnectionSettings>();
    }

    // Sets `uuid` to `value` and waits for the one answer.
    Result Mark(MeteredMark& mark, const QString& uuid, int value) {
        QSignalSpy finished(&mark, &MeteredMark::Finished);
        mark.Set(uuid, value);
        // `wait` runs the event loop and counts only signals that arrive meanwhile, so the answer
        // must come after `Set` has returned, within ten seconds.
        if (!finished.wait(10000) || finished.size() != 1) {
            ADD_FAILURE() << "no single answer";
            return {};
        }
        const QList<QVariant> answer = finished.takeFirst();
        EXPECT_EQ(answer.at(0).toString(), uuid);
        // The signal carries the uuid, the outcome and the value the connection had before, in
        // that order.
        return {answer.at(1).value<MeteredMark::Outcome>(), answer.at(2).toInt()};
    }

    // A connection as a user's Wi-Fi profile has it, with settings Qt hands over undecoded
    // (arrays of structures and of arrays), which must come back untouched.
    QString AddConnection(const QString& uuid) {
        QVariantMap address;
        address.insert(QStringLiteral("address"), QStringLiteral("192.168.1.5"));
        address.insert(QStringLiteral("prefix"), QVariant::fromValue(24u));
        QDBusArgument addressData;
        // The element type is given up front because D-Bus needs the array's signature, here
        // aa{sv}, apart from its contents.
        addressData.beginArray(qMetaTypeId<QVariantMap>());
        addressData << address;
        addressData.endArray();
        QDBusArgument dns;
        dns.beginArray(QMetaType::fromType<uint>());
        dns << 0x0101A8C0u;
        dns.endArray();
        ConnectionSettings settings;
        settings[QStringLiteral("connection")] = {
            {QStringLiteral("id"), QStringLiteral("Home")},
            {QStringLiteral("uuid"), uuid},
            {QStringLiteral("type"), QStringLiteral("802-11-wireless")}};
        // The SSID ends in a byte that is not valid UTF-8, so it survives only if it is carried as
        // bytes and never turned into text.
        settings[QStringLiteral("802-11-wireless")] = {
            {QStringLiteral("ssid"), QByteArray("Home \xff")}};
        settings[QStringLiteral("ipv4")] = {
            {QStringLiteral("method"), QStringLiteral("manual")},
            {QStringLiteral("address-data"), QVariant::fromValue(addressData)},
            {QStringLiteral("dns"), QVariant::fromValue(dns)}};
        QDBusMessage call = QDBusMessage::createMethodCall(
            kService, QStringLiteral("/org/freedesktop/NetworkManager/Settings"), kSettings,
            QStringLiteral("AddConnection"));
        call << QVariant::fromValue(settings);
        const QDBusMessage reply = Driver().call(call, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // An error reply has no object path in it, so the result is then an empty string, which
        // the caller can test.
        return reply.arguments().value(0).value<QDBusObjectPath>().path();
    }

    // The connection's settings as NetworkManager now has them, printed for comparing.
    QString Stored(const QString& path) {
        const QDBusMessage reply =
            Driver().call(QDBusMessage::createMethodCall(kService, path, kConnection,
                                                         QStringLiteral("GetSettings")),
                          QDBus::Block, 5000);
        // A failed read returns the error text, so that a comparison with real settings fails and
        // shows the reason.
        return reply.type() == QDBusMessage::ReplyMessage
                   ? Describe(qdbus_cast<ConnectionSettings>(
                         reply.arguments().value(0).value<QDBusArgument>()))
                   : reply.errorMessage();
    }

    // One line per key: its value, or the signature of one Qt leaves undecoded, and its type.
    static QString Describe(const ConnectionSettings& settings) {
        QString text;
        // QMap iterates in key order, so equal settings give equal text however they were sent.
        for (auto setting = settings.begin(); setting != settings.end(); ++setting) {
            for (auto key = setting->begin(); key != setting->end(); ++key) {
                QVariant v = key.value();
                QString shown = v.toString();
                if (v.canConvert<QDBusArgument>()) {
                    // `toString` gives nothing useful for an undecoded value, so the signature
                    // stands in for it: the text shows that an array kept its type, not what it
                    // holds.
                    shown = v.value<QDBusArgument>().currentSignature();
                } else if (v.typeId() == QMetaType::QByteArray) {
                    // Hex keeps bytes that are no text visible: the SSID above prints as
                    // 486f6d6520ff.
                    shown = QString::fromLatin1(v.toByteArray().toHex());
                }
                // The type name is part of the line because NetworkManager cares about it: an int
                // 1 and a uint 1 would otherwise look the same.
                text += setting.key() + QLatin1Char('.') + key.key() + QLatin1Char('=') + shown +
                        QLatin1Char(' ') + QString::fromLatin1(v.typeName()) + QLatin1Char('\n');
            }
        }
        return text;
    }
};

// A plan reaches its allowance on the home network: the connection is marked metered, every
// other setting is kept as it was, and marking it back restores NetworkManager's own choice.
TEST_F(MarkMetered, MarksAConnectionAndSetsItBackKeepingEveryOtherSetting) {
    ASSERT_TRUE(StartMock());
    const QString uuid = QStringLiteral("0b9c7f5e-3f43-4d7a-9e0a-5a4d7c1e2f10");
    const QString path = AddConnection(uuid);
    ASSERT_FALSE(path.isEmpty());
    const QString before = Stored(path);
    // Makes sure the undecoded array is present to begin with; without it the comparison below
    // would say nothing about such settings.
    ASSERT_TRUE(before.contains(QStringLiteral("ipv4.address-data=aa{sv}")))
        << before.toStdString();

    MeteredMark mark(address);
    // The profile has no metered key yet, and a missing key is reported as previous value 0.
    EXPECT_EQ(Mark(mark, uuid, 1), (Result{MeteredMark::Outcome::Changed, 0}));
    const QString marked = Stored(path);
    EXPECT_TRUE(marked.contains(QStringLiteral("connection.metered=1 int\n")))
        << marked.toStdString();
    QString withoutMark = marked;
    withoutMark.remove(QStringLiteral("connection.metered=1 int\n"));
    // Taking out the one added line must give back the earlier text exactly, so a lost, added or
    // retyped setting shows up here.
    EXPECT_EQ(withoutMark, before);

    EXPECT_EQ(Mark(mark, uuid, 1), (Result{MeteredMark::Outcome::Unchanged, 1}));
    EXPECT_EQ(Mark(mark, uuid, 0), (Result{MeteredMark::Outcome::Changed, 1}));
    // Marking back writes an explicit 0 and does not remove the key.
    EXPECT_TRUE(Stored(path).contains(QStringLiteral("connection.metered=0 int\n")));
}

// Each way the change can fail gives its own outcome, and always exactly one answer.
TEST_F(MarkMetered, SaysWhyAChangeWasNotMade) {
    ASSERT_TRUE(StartMock());
    const QString uuid = QStringLiteral("6c0d2b1a-0000-4000-8000-000000000001");
    const QString path = AddConnection(uuid);
    MeteredMark mark(address);
    EXPECT_EQ(Mark(mark, QStringLiteral("no-such-uuid"), 1),
              (Result{MeteredMark::Outcome::NoSuchConnection, -1}));
    // The uuid exists, so it is the value 7 that is refused, and no previous value is reported.
    EXPECT_EQ(Mark(mark, uuid, 7), (Result{MeteredMark::Outcome::Failed, -1}));

    // NetworkManager's policy refuses the change when no password was given.
    Call(QStringLiteral("AddMethod"),
         {kConnection, QStringLiteral("Update"), QStringLiteral("a{sa{sv}}"), QString(),
          QStringLiteral("raise dbus.exceptions.DBusException('Insufficient privileges', "
                         "name='org.freedesktop.NetworkManager.Settings.PermissionDenied')")},
         path);
    // Only `Update` on this connection's path was replaced by one that raises PermissionDenied.
    // Reading the settings still works, so the failure comes from the write.
    EXPECT_EQ(Mark(mark, uuid, 1), (Result{MeteredMark::Outcome::NeedsPassword, -1}));
    EXPECT_FALSE(Stored(path).contains(QStringLiteral("connection.metered")));

    StopMock();
    // Comes last because nothing answers on the bus afterwards. The same `mark` object served the
    // earlier calls, so it must notice that the service has gone.
    EXPECT_EQ(Mark(mark, uuid, 1), (Result{MeteredMark::Outcome::NotRunning, -1}));
}

} // namespace

// QSignalSpy's waiting and Qt's D-Bus signals need an event loop, so the application object has to
// exist before any test runs.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
