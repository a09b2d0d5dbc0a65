#pragma once

#include <QDBusConnection>
#include <QString>

// The bus NetworkManager is on: the system bus, or a private bus given by its address (tests
// stand NetworkManager in on a bus of their own). A private connection is opened under a name of
// its own and closed with this object; the system bus is shared and never closed.
class BusConnection final {
  public:
    // `address`: empty for the system bus.
    explicit BusConnection(const QString& address);
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection();

    QDBusConnection& Bus() { return bus; }

  private:
    QString name; // of a private connection; empty for the system bus
    QDBusConnection bus;
};
