#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "networks/KnownNetworks.h"
#include "networks/NetworkIdentity.h"

class GatewayNetworks;
class NetworkManagerReader;
class QSocketNotifier;

// The networks the host is on now, one per interface: NetworkManager's active connections where
// it runs, and for every other interface with a default route (all of them where NetworkManager
// does not run) the network of its default gateway's hardware address, named "Network N"
// through KnownNetworks until the user names it. Follows both as they change and says so once
// per change of the map. Needs no privilege; never writes to NetworkManager.
//
// The map is a value: Networks() is a snapshot that the next change replaces, so a listener
// copies what it keeps. UI thread (the thread that owns it); reads block briefly on the bus.
class CurrentNetworks final : public QObject {
    Q_OBJECT

  public:
    // `busAddress`: NetworkManager's bus, empty for the system bus (tests give a private one).
    // `knownPath`: the file of the fallback networks' names (KnownNetworks); empty keeps them in
    // memory only.
    explicit CurrentNetworks(const QString& busAddress = {},
                             std::string knownPath = KnownNetworks::DefaultPath(),
                             QObject* parent = nullptr);
    ~CurrentNetworks() override;

    // One network per interface, by ascending ifindex (every one > 0), each with a `name` to
    // show: the connection's name, or the fallback network's name from KnownNetworks.
    const std::vector<NetworkIdentity>& Networks() const { return networks; }
    // The network of interface `ifindex` now, if any.
    std::optional<NetworkIdentity> OnInterface(std::int32_t ifindex) const;
    // The networks met so far that are known by the gateway alone, with their names.
    const std::vector<KnownNetworks::Entry>& KnownEntries() const { return known.Entries(); }
    // Whether NetworkManager answered its last read.
    bool ManagedByNetworkManager() const;
    // Why the fallback names could not be read or saved the last time; empty when they could.
    const std::string& KnownNetworksProblem() const { return knownProblem; }

    // The user's own name for a network known by its gateway alone (one of KnownEntries; a
    // NetworkManager connection keeps NetworkManager's name): saved to the names' file and shown
    // in the map at once, then Changed. False, with nothing changed, when `id` is no such
    // network or `name` is empty or holds a line break or tab. A file that cannot be written
    // leaves the new name for this run only, with KnownNetworksProblem saying why.
    bool Rename(const std::string& id, const std::string& name);

    // Reads both sources now and tells the listeners if the map changed (done on every change
    // of either; public for tests and for a caller that wants an answer at once).
    void Refresh();

    // The map from what the two sources say: NetworkManager's networks with an interface (the
    // first one per interface), then the gateway networks of the interfaces it does not have,
    // named through `known` (which meets them there). By ascending ifindex.
    static std::vector<NetworkIdentity> Combine(const std::vector<NetworkIdentity>& managed,
                                                const std::vector<NetworkIdentity>& gateways,
                                                KnownNetworks& known);

  signals:
    // The map changed (Networks() holds the new one), or a known network was renamed.
    void Changed();

  private:
    void ScheduleRefresh();

    std::unique_ptr<NetworkManagerReader> manager;
    std::unique_ptr<GatewayNetworks> gateways;
    std::unique_ptr<QSocketNotifier> gatewayChanges; // on gateways' descriptor; goes first
    std::string knownPath;
    KnownNetworks known;
    std::string knownProblem;
    std::vector<NetworkIdentity> lastGateways; // the last read that worked
    std::vector<NetworkIdentity> networks;
    bool refreshPending = false;
};
