/*
 * Lists NetworkManager's active networks by walking its D-Bus objects with GetAll: the manager
 * names the active connections, these name their devices, and a Wi-Fi device leads to its access
 * point. Signals carry no data into the list; the slot only schedules a full Read, which compares
 * the fresh list with the stored one before it emits Changed. The helpers turn failed calls and
 * absent properties into empty values, so an object that vanishes during the walk does not stop
 * it.
 */
#include "networkmanager/NetworkManagerReader.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>
#include <QVariantMap>

#include <net/if.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Long enough for a busy NetworkManager, short enough not to freeze a window for long.
constexpr int kCallTimeoutMs = 2000;

// NMActiveConnectionState: a deactivated connection carries no traffic any more.
constexpr unsigned kDeactivated = 4;

// Every property of `interface` on `path`; empty when the call failed.
QVariantMap Properties(const QDBusConnection& bus, const QString& path, const QString& interface) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("GetAll"));
    call << interface;
    // Blocks the thread for up to kCallTimeoutMs. Read makes one such call for each object it
    // looks at, so the waits add up.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // A timeout or an object that has just gone comes back as an error message. It ends as an
    // empty map, which Read takes as "not there".
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    const QVariant first = reply.arguments().constFirst();
    // The map may come still packed in a QDBusArgument or already converted; both forms are
    // accepted.
    if (first.canConvert<QDBusArgument>()) {
        return qdbus_cast<QVariantMap>(first.value<QDBusArgument>());
    }
    return first.toMap();
}

// An "ao" property: Qt hands arrays of paths over unconverted.
QList<QDBusObjectPath> Paths(const QVariant& value) {
    // An absent property is an invalid QVariant; it falls through to the last line and gives an
    // empty list.
    if (value.canConvert<QDBusArgument>()) {
        return qdbus_cast<QList<QDBusObjectPath>>(value.value<QDBusArgument>());
    }
    return value.value<QList<QDBusObjectPath>>();
}

// Gives an empty string when the property is absent or holds another type. NetworkManager itself
// writes "/" for "no object", so the access point tests in Read check for both.
QString Path(const QVariant& value) {
    return value.value<QDBusObjectPath>().path();
}

// NetworkManager's connection types (the setting names of the connection's kind).
NetworkIdentity::Type TypeOf(const QString& type, bool vpn) {
    // The flag is looked at first, so a connection marked as VPN is Vpn whatever its type string
    // says.
    if (vpn || type == QLatin1String("vpn") || type == QLatin1String("wireguard")) {
        return NetworkIdentity::Type::Vpn;
    }
    if (type == QLatin1String("802-11-wireless")) {
        return NetworkIdentity::Type::WiFi;
    }
    // PPPoE runs over an Ethernet link, so it counts as one.
    if (type == QLatin1String("802-3-ethernet") || type == QLatin1String("pppoe")) {
        return NetworkIdentity::Type::Ethernet;
    }
    if (type == QLatin1String("gsm") || type == QLatin1String("cdma")) {
        return NetworkIdentity::Type::Mobile;
    }
    if (type == QLatin1String("bluetooth")) {
        return NetworkIdentity::Type::Bluetooth;
    }
    // Other kinds, such as bridges, still show up in the list, only without a known type.
    return NetworkIdentity::Type::Unknown;
}

// NMMetered, in the order of NetworkIdentity::Metered.
NetworkIdentity::Metered MeteredOf(const QVariant& value) {
    // An absent property converts to 0 and so ends as Unknown, as does a number above 4.
    switch (value.toUInt()) {
    case 1:
        return NetworkIdentity::Metered::Yes;
    case 2:
        return NetworkIdentity::Metered::No;
    case 3:
        return NetworkIdentity::Metered::GuessYes;
    case 4:
        return NetworkIdentity::Metered::GuessNo;
    default:
        return NetworkIdentity::Metered::Unknown;
    }
}

} // namespace

NetworkManagerReader::NetworkManagerReader(const QString& busAddress, QObject* parent)
    : QObject(parent), busConnection(busAddress) {
    QDBusConnection& bus = busConnection.Bus();
    if (bus.isConnected()) {
        // An owner change covers NetworkManager starting, stopping and being restarted. The
        // property signals alone would not tell that it had gone.
        watcher =
            new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                &NetworkManagerReader::OnNetworkManagerSignal);
        // Newer releases announce changes on the standard interface, older ones (and the
        // stand-ins tests use) on each object's own interface; devices also say StateChanged.
        bus.connect(kService, QString(), kProperties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(OnNetworkManagerSignal()));
        // The empty path matches every object, so connections, devices and access points that
        // appear later need no subscription of their own.
        for (const QString& interface : {kManager, kActive, kDevice, kWireless, kAccessPoint}) {
            bus.connect(kService, QString(), interface, QStringLiteral("PropertiesChanged"), this,
                        SLOT(OnNetworkManagerSignal()));
        }
        bus.connect(kService, QString(), kDevice, QStringLiteral("StateChanged"), this,
                    SLOT(OnNetworkManagerSignal()));
    }
    // Comes after the subscriptions, so that a change during this first read still triggers
    // another one. Nobody can be connected to Changed yet: the owner takes the first state from
    // Running and Networks.
    Read();
}

NetworkManagerReader::~NetworkManagerReader() = default;

void NetworkManagerReader::OnNetworkManagerSignal() {
    // The read already queued will see this change too, so ten signals in one burst cost a single
    // Read.
    if (readPending) {
        return;
    }
    readPending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the read, so that a signal handled from here on, for instance while a
        // receiver of Changed runs, queues a read of its own.
        readPending = false;
        Read();
    });
}

// Collects into locals and touches the members only at the end, so receivers of Changed find
// `running` and `networks` from the same read.
void NetworkManagerReader::Read() {
    QDBusConnection& bus = busConnection.Bus();
    bool nowRunning = false;
    std::vector<NetworkIdentity> found;
    // Asks for the owner first, because a call to a name without one can make the bus start the
    // service. A failed query yields false and counts as not running.
    if (bus.isConnected() && bus.interface() != nullptr &&
        bus.interface()->isServiceRegistered(kService).value()) {
        const QVariantMap manager = Properties(bus, kManagerPath, kManager);
        // A service that owns the name but does not answer GetAll counts as not running as well.
        nowRunning = !manager.isEmpty();
        for (const QDBusObjectPath& active :
             Paths(manager.value(QStringLiteral("ActiveConnections")))) {
            const QVariantMap connection = Properties(bus, active.path(), kActive);
            if (connection.isEmpty() ||
                connection.value(QStringLiteral("State")).toUInt() == kDeactivated) {
                continue; // gone between the two calls, or going
            }
            NetworkIdentity network;
            // The prefix keeps these ids apart from the "gateway/" and "link/" ids of
            // GatewayNetworks. The UUID stays the same when the user renames the connection, which
            // makes it fit for an id; `name` is only for display.
            network.id = "nm/" + connection.value(QStringLiteral("Uuid")).toString().toStdString();
            network.name = connection.value(QStringLiteral("Id")).toString().toStdString();
            network.type = TypeOf(connection.value(QStringLiteral("Type")).toString(),
                                  connection.value(QStringLiteral("Vpn")).toBool());
            QString accessPoint = Path(connection.value(QStringLiteral("SpecificObject")));
            const QList<QDBusObjectPath> devices =
                Paths(connection.value(QStringLiteral("Devices")));
            // Without a device the connection is still listed, with its interface fields left at
            // their defaults.
            if (devices.isEmpty()) {
                found.push_back(network);
                continue;
            }
            // A connection on two devices gives two entries with the same id and different
            // interface names.
            for (const QDBusObjectPath& devicePath : devices) {
                NetworkIdentity onDevice = network;
                const QVariantMap device = Properties(bus, devicePath.path(), kDevice);
                // The interface that carries the addresses (a modem's ppp0, not its ttyUSB0).
                QString name = device.value(QStringLiteral("IpInterface")).toString();
                if (name.isEmpty()) {
                    name = device.value(QStringLiteral("Interface")).toString();
                }
                onDevice.interfaceName = name.toStdString();
                // Without the Ifindex property the index is looked up by name. if_nametoindex
                // gives 0 when this process's network namespace has no such interface.
                onDevice.ifindex =
                    device.contains(QStringLiteral("Ifindex"))
                        ? static_cast<std::int32_t>(device.value(QStringLiteral("Ifindex")).toInt())
                        : static_cast<std::int32_t>(if_nametoindex(name.toLocal8Bit().constData()));
                onDevice.metered = MeteredOf(device.value(QStringLiteral("Metered")));
                if (onDevice.type == NetworkIdentity::Type::WiFi) {
                    if (accessPoint.isEmpty() || accessPoint == QLatin1String("/")) {
                        accessPoint = Path(Properties(bus, devicePath.path(), kWireless)
                                               .value(QStringLiteral("ActiveAccessPoint")));
                    }
                    if (!accessPoint.isEmpty() && accessPoint != QLatin1String("/")) {
                        // An SSID is a string of bytes in no fixed encoding, so it is copied byte
                        // for byte and not decoded as text.
                        onDevice.ssid = Properties(bus, accessPoint, kAccessPoint)
                                            .value(QStringLiteral("Ssid"))
                                            .toByteArray()
                                            .toStdString();
                    }
                }
                found.push_back(std::move(onDevice));
            }
        }
    }
    // Many signals, such as those for signal strength, alter nothing that is kept here, and this
    // test swallows them. Order matters to it: the same networks in another order count as a
    // change.
    if (nowRunning == running && found == networks) {
        return;
    }
    running = nowRunning;
    networks = std::move(found);
    emit Changed();
}
