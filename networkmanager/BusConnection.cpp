#include "networkmanager/BusConnection.h"

#include <atomic>

namespace {

QDBusConnection Connect(const QString& address, QString& name) {
    if (address.isEmpty()) {
        return QDBusConnection::systemBus();
    }
    // Qt keeps connections by name process-wide: each private one needs a name of its own.
    static std::atomic<int> count{0};
    name = QStringLiteral("ratewick-networkmanager-%1").arg(++count);
    return QDBusConnection::connectToBus(address, name);
}

} // namespace

BusConnection::BusConnection(const QString& address) : bus(Connect(address, name)) {}

BusConnection::~BusConnection() {
    if (!name.isEmpty()) {
        QDBusConnection::disconnectFromBus(name);
    }
}
