#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QTest>

#include <memory>

#include <gtest/gtest.h>

namespace stand_in {

inline const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
inline const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");
inline const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");

// A private bus (a dbus-daemon of the test's own, standing in for the system bus) and, on
// demand, python3-dbusmock's NetworkManager on it, driven through its mock interface. The
// code under test is pointed at the private bus; the real system bus is never used.
class StandInNetworkManager : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        daemon = std::make_unique<QProcess>();
        daemon->start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        if (!daemon->waitForStarted(5000) || !daemon->waitForReadyRead(5000)) {
            return;
        }
        address = QString::fromUtf8(daemon->readLine().trimmed());
    }
    static void TearDownTestSuite() {
        daemon->kill();
        daemon->waitForFinished(5000);
        daemon.reset();
    }
    void SetUp() override {
        if (address.isEmpty()) {
            GTEST_SKIP() << "no dbus-daemon to make a private bus with";
        }
        if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                              {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0) {
            GTEST_SKIP() << "python3-dbusmock is not installed";
        }
    }
    void TearDown() override { StopMock(); }

    // Starts the stand-in and waits until it owns NetworkManager's name.
    bool StartMock() {
        mock = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
        mock->setProcessEnvironment(env);
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock->start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                     QStringLiteral("--template"), QStringLiteral("networkmanager")});
        return mock->waitForStarted(5000) &&
               QTest::qWaitFor([&] { return Driver().interface()->isServiceRegistered(kService); },
                               10000);
    }
    void StopMock() {
        if (mock) {
            mock->terminate();
            mock->waitForFinished(5000);
            mock.reset();
        }
    }

    static QDBusConnection Driver() {
        return QDBusConnection::connectToBus(address, QStringLiteral("test-driver"));
    }
    // Calls the stand-in's `method` on `path` (its mock interface); the reply's first
    // argument as text, or "error: ..." when the call failed.
    QString Call(const QString& method, const QVariantList& arguments,
                 const QString& path = QStringLiteral("/org/freedesktop")) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kMock, method);
        call.setArguments(arguments);
        const QDBusMessage reply = Driver().call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            ADD_FAILURE() << method.toStdString() << ": " << reply.errorMessage().toStdString();
            return QStringLiteral("error: ") + reply.errorMessage();
        }
        return reply.arguments().isEmpty() ? QString() : reply.arguments().constFirst().toString();
    }
    void SetMetered(const QString& device, unsigned value) {
        Call(QStringLiteral("SetProperty"),
             {device, kDevice, QStringLiteral("Metered"),
              QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)))});
    }

    static inline std::unique_ptr<QProcess> daemon;
    static inline QString address;
    std::unique_ptr<QProcess> mock;
};

} // namespace stand_in
