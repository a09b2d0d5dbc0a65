#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

#include <gtest/gtest.h>

#include "ui/DesktopNotifier.h"

namespace {

// A private session bus (a dbus-daemon of the test's own) with a notification service on it
// that prints each notification it is given as a line of JSON. The bus is this process's
// session bus for the whole test run.
class NotificationBus : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        daemon = std::make_unique<QProcess>();
        daemon->start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        if (!daemon->waitForStarted(5000) || !daemon->waitForReadyRead(5000)) {
            return;
        }
        address = daemon->readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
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
    }
    void TearDown() override {
        if (server) {
            server->closeWriteChannel(); // the service ends when its input closes
            server->waitForFinished(5000);
        }
    }

    // Starts the service, announcing `capabilities`; false when it did not come up.
    bool StartServer(const char* capabilities) {
        server = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NOTIFY_CAPABILITIES"), QString::fromLatin1(capabilities));
        server->setProcessEnvironment(env);
        server->start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(RATEWICK_SOURCE_DIR "/tests/e2e/notification_server.py")});
        return server->waitForStarted(5000) &&
               QTest::qWaitFor([&] { return server->canReadLine(); }, 10000) &&
               server->readLine().trimmed() == "ready";
    }

    // The next notification the service is given.
    QJsonObject Next() {
        if (!QTest::qWaitFor([&] { return server->canReadLine(); }, 10000)) {
            return {};
        }
        return QJsonDocument::fromJson(server->readLine()).object();
    }

    static inline std::unique_ptr<QProcess> daemon;
    static inline QByteArray address;
    std::unique_ptr<QProcess> server;
};

// A profile's name is the user's own text: it reaches the service as text whether or not the
// service reads markup, and the service is asked which it does.
TEST_F(NotificationBus, NamesReachTheServiceAsText) {
    struct Case {
        const char* capabilities;
        const char* summary;
        const char* body;
    };
    const Case cases[] = {
        {"body,body-markup", "&lt;img src=&quot;x&quot;&gt; &amp; Co: 80 % used", "a &lt; b"},
        {"body", "<img src=\"x\"> & Co: 80 % used", "a < b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities);
        ASSERT_TRUE(StartServer(c.capabilities));
        QObject context;
        DesktopNotifier notifier(&context);
        bool fellBack = false;
        notifier.Send(QStringLiteral("<img src=\"x\"> & Co: 80 % used"), QStringLiteral("a < b"),
                      [&](const QString&, const QString&) { return fellBack = true; });
        const QJsonObject got = Next();
        EXPECT_EQ(got.value(QStringLiteral("summary")).toString().toStdString(), c.summary);
        EXPECT_EQ(got.value(QStringLiteral("body")).toString().toStdString(), c.body);
        EXPECT_FALSE(fellBack);
        TearDown();
        server.reset();
    }
}

// An allowance used up is critical: the hint reaches the service as the byte freedesktop.org's
// notification interface asks for, and every other notice is normal.
TEST_F(NotificationBus, UrgencyReachesTheServiceAsAByte) {
    ASSERT_TRUE(StartServer("body"));
    QObject context;
    DesktopNotifier notifier(&context);
    const auto never = [](const QString&, const QString&) { return false; };
    notifier.Send(QStringLiteral("Home: used up"), QStringLiteral("b"), never,
                  DesktopNotifier::Urgency::Critical);
    EXPECT_EQ(Next().value(QStringLiteral("urgency")).toInt(-1), 2);
    notifier.Send(QStringLiteral("Home: 80 % used"), QStringLiteral("b"), never);
    EXPECT_EQ(Next().value(QStringLiteral("urgency")).toInt(-1), 1);
}

} // namespace
