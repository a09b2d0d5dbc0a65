/*
 * Changes the metered value of one NetworkManager connection with three D-Bus calls, each sent
 * from the answer to the one before: GetConnectionByUuid turns the UUID into an object path,
 * GetSettings fetches the whole settings map, and Update sends that map back with one key changed.
 * The UUID, the value and later the previous value travel in the lambdas' captures, so overlapping
 * Set calls share nothing but the bus connection. A failed call ends the chain in Fail, which
 * turns the D-Bus error name into an Outcome.
 */
#include "networkmanager/MeteredMark.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QMap>
#include <QTimer>
#include <QVariantMap>

#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kSettings = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kConnection = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
// Reading is quick; writing may wait for the user to type a password into the policy agent.
constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 120000;

// A connection's settings as NetworkManager hands them over: setting name -> key -> value.
using ConnectionSettings = QMap<QString, QVariantMap>;

// The first test looks at the suffix only, so PermissionDenied counts whichever interface prefix
// comes before it. The bus-level names have one fixed form and are compared whole.
bool IsPermissionError(const QString& name) {
    return name.endsWith(QLatin1String(".PermissionDenied")) ||
           name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
           name == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
}

// Disconnected belongs here too: a lost bus and a bus without NetworkManager both end as
// NotRunning.
bool IsAbsentService(const QString& name) {
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           name == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
}

} // namespace

MeteredMark::MeteredMark(const QString& busAddress, QObject* parent)
    : QObject(parent), busConnection(busAddress) {
    // Qt can only marshal the nested map in Update once its type is registered. Registering again
    // for a second object does no harm.
    qDBusRegisterMetaType<ConnectionSettings>();
}

// Ends a Set. A name that no test knows, such as org.freedesktop.DBus.Error.NoReply after a
// timeout in Read, stays Failed. UnknownObject and UnknownMethod count as NoSuchConnection because
// a connection deleted between two steps leaves a path that no longer answers. The error name
// stands in for an empty message, so that the log has something to show.
void MeteredMark::Fail(const QString& uuid, const QString& errorName, const QString& message) {
    Outcome outcome = Outcome::Failed;
    if (IsPermissionError(errorName)) {
        outcome = Outcome::NeedsPassword;
    } else if (IsAbsentService(errorName)) {
        outcome = Outcome::NotRunning;
    } else if (errorName.endsWith(QLatin1String(".InvalidConnection")) ||
               errorName.endsWith(QLatin1String(".DoesNotExist")) ||
               errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
               errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        outcome = Outcome::NoSuchConnection;
    }
    emit Finished(uuid, outcome, -1, message.isEmpty() ? errorName : message);
}

void MeteredMark::Set(const QString& uuid, int value) {
    const auto failSoon = [this, uuid](Outcome outcome, const QString& why) {
        // Queued, so that every Finished comes after Set has returned.
        QTimer::singleShot(0, this, [=, this] { emit Finished(uuid, outcome, -1, why); });
    };
    // The guesses 3 and 4, which a device can report, are turned away here as well, before any
    // call is made.
    if (value < 0 || value > 2) {
        failSoon(Outcome::Failed, QStringLiteral("no such metered value"));
        return;
    }
    if (!busConnection.Bus().isConnected()) {
        failSoon(Outcome::NotRunning, QStringLiteral("no system bus"));
        return;
    }
    QDBusMessage find = QDBusMessage::createMethodCall(kService, kSettingsPath, kSettings,
                                                       QStringLiteral("GetConnectionByUuid"));
    find << uuid;
    OnReply(find, kReadTimeoutMs, [this, uuid, value](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // Releases (and the stand-ins) differ in how they name an unknown UUID.
            const QString name = reply.errorName();
            // Permission and absent-service names pass through unchanged, so that Fail can tell
            // them apart. Any other lookup error gets a name ending in .InvalidConnection, which
            // Fail maps to NoSuchConnection.
            Fail(uuid,
                 IsPermissionError(name) || IsAbsentService(name)
                     ? name
                     : QStringLiteral("org.freedesktop.NetworkManager.Settings.InvalidConnection"),
                 reply.errorMessage());
            return;
        }
        Read(uuid, value, reply.arguments().value(0).value<QDBusObjectPath>().path());
    });
}

// Does the second and third step on the object path that Set looked up. The path is captured too,
// so that Update goes to the object the settings came from.
void MeteredMark::Read(const QString& uuid, int value, const QString& connectionPath) {
    const QDBusMessage read = QDBusMessage::createMethodCall(kService, connectionPath, kConnection,
                                                             QStringLiteral("GetSettings"));
    OnReply(read, kReadTimeoutMs, [this, uuid, value, connectionPath](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            Fail(uuid, reply.errorName(), reply.errorMessage());
            return;
        }
        // The nested map arrives still packed in a QDBusArgument, hence the cast. It is kept whole
        // because Update replaces all of the connection's settings: a map with only the metered
        // key would drop the rest.
        auto settings =
            qdbus_cast<ConnectionSettings>(reply.arguments().value(0).value<QDBusArgument>());
        // Absent means NetworkManager decides ("unknown"); it is stored as int32.
        const int previous = settings.value(QStringLiteral("connection"))
                                 .value(QStringLiteral("metered"), 0)
                                 .toInt();
        // Ending here spares the user a password prompt for a write that changes nothing. A
        // connection without the key reads as 0, so Set with 0 ends as Unchanged.
        if (previous == value) {
            emit Finished(uuid, Outcome::Unchanged, previous, {});
            return;
        }
        // Every other setting goes back as it came (values Qt could not convert travel as they
        // arrived); secrets are not among them, and NetworkManager keeps the stored ones when
        // an update carries none.
        settings[QStringLiteral("connection")][QStringLiteral("metered")] =
            QVariant::fromValue(static_cast<qint32>(value));
        QDBusMessage write = QDBusMessage::createMethodCall(kService, connectionPath, kConnection,
                                                            QStringLiteral("Update"));
        write << QVariant::fromValue(settings);
        // Lets the service ask the user through the policy agent while the call waits. Without the
        // flag, a change that needs a password can be refused without anyone being asked.
        write.setInteractiveAuthorizationAllowed(true);
        OnReply(write, kWriteTimeoutMs, [this, uuid, previous](const QDBusMessage& written) {
            if (written.type() != QDBusMessage::ReplyMessage) {
                Fail(uuid, written.errorName(), written.errorMessage());
                return;
            }
            // With a connection at 1 and a Set to 2, this reports previous 1, the value to pass to
            // a later Set to undo the change.
            emit Finished(uuid, Outcome::Changed, previous, {});
        });
    });
}

void MeteredMark::OnReply(const QDBusMessage& call, int timeoutMs,
                          std::function<void(const QDBusMessage&)> handle) {
    // The watcher is a child of this object, which is also the context of the connection, so
    // destroying the object drops the pending answers and no handler runs on a dead `this`. A
    // timeout arrives as an error message through the same path, so the handlers need no timer.
    auto* watcher =
        new QDBusPendingCallWatcher(busConnection.Bus().asyncCall(call, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [handle = std::move(handle)](QDBusPendingCallWatcher* finished) {
                // The watcher is still emitting its signal here, so it must not be deleted
                // outright. It lives until control returns to the event loop, which leaves time to
                // take the reply from it.
                finished->deleteLater();
                handle(finished->reply());
            });
}
