#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <vector>

#include "networkmanager/BusConnection.h"
#include "networks/NetworkIdentity.h"

class QDBusServiceWatcher;

// The networks NetworkManager has the host on, read from its active connections on the system
// bus: per active connection and device, the connection's name, UUID and type, the SSID of the
// Wi-Fi access point, the device's interface and whether NetworkManager counts it metered (set
// by the user or guessed). Follows NetworkManager coming and going and every property change of
// its objects (an active connection added or removed shows as one), and says "not running" when
// it is not on the bus or the bus cannot be reached; nothing is ever written to NetworkManager.
//
// Reads with blocking calls on the thread that owns it, at most once per turn of its event loop
// however many changes arrived. Owns its bus connection when given an address.
class NetworkManagerReader final : public QObject {
    Q_OBJECT

  public:
    // `busAddress`: the bus NetworkManager is on; empty for the system bus (tests give a private
    // bus of their own).
    explicit NetworkManagerReader(const QString& busAddress = {}, QObject* parent = nullptr);
    ~NetworkManagerReader() override;

    // Whether NetworkManager answered the last read.
    bool Running() const { return running; }
    // The networks of the last read, in NetworkManager's order of active connections; empty
    // when it is not running.
    const std::vector<NetworkIdentity>& Networks() const { return networks; }

    // Reads now (the constructor already did).
    void Read();

  signals:
    // Running or Networks changed.
    void Changed();

  private slots:
    void OnNetworkManagerSignal();

  private:
    BusConnection busConnection;
    QDBusServiceWatcher* watcher = nullptr; // owned as a child
    bool readPending = false;
    bool running = false;
    std::vector<NetworkIdentity> networks;
};
