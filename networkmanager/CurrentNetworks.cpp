/*
 * Merges NetworkManager's connections and the gateway networks into one map and keeps it current.
 * Changes from either source go through ScheduleRefresh, which queues a single Refresh on the
 * event loop. Refresh reads both sources, has Combine build a new map and emits Changed if it
 * differs from the old one. The names in `known` are shared by Combine, which may add entries, and
 * Rename, which edits them; both lead to a save when there is a path.
 */
#include "networkmanager/CurrentNetworks.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <utility>

#include "networkmanager/NetworkManagerReader.h"
#include "networks/GatewayNetworks.h"

CurrentNetworks::CurrentNetworks(const QString& busAddress, std::string knownPath, QObject* parent)
    : QObject(parent), manager(std::make_unique<NetworkManagerReader>(busAddress)),
      gateways(std::make_unique<GatewayNetworks>()), knownPath(std::move(knownPath)) {
    // The parameter of the same name has been moved from, so `this->` is required. Loading must
    // precede the first Refresh, which would otherwise name the networks without the saved entries
    // and could save over them.
    if (!this->knownPath.empty()) {
        known.Load(this->knownPath, knownProblem);
    }
    connect(manager.get(), &NetworkManagerReader::Changed, this, &CurrentNetworks::ScheduleRefresh);
    // Without a descriptor there is no notifier, and gateways are then read again only when a
    // NetworkManager change or a caller triggers a refresh.
    if (gateways->Descriptor() >= 0) {
        gatewayChanges =
            std::make_unique<QSocketNotifier>(gateways->Descriptor(), QSocketNotifier::Read);
        connect(gatewayChanges.get(), &QSocketNotifier::activated, this, [this] {
            // A read notifier keeps firing while data waits on the descriptor, so Drain is
            // repeated until it returns false.
            while (gateways->Drain()) {
            }
            ScheduleRefresh();
        });
    }
    // No listener can be connected yet, so the owner reads the first map from Networks() rather
    // than waiting for Changed.
    Refresh();
}

CurrentNetworks::~CurrentNetworks() {
    gatewayChanges.reset();
}

bool CurrentNetworks::ManagedByNetworkManager() const {
    return manager->Running();
}

std::optional<NetworkIdentity> CurrentNetworks::OnInterface(std::int32_t ifindex) const {
    const auto found =
        std::find_if(networks.begin(), networks.end(),
                     [ifindex](const NetworkIdentity& n) { return n.ifindex == ifindex; });
    if (found == networks.end()) {
        return std::nullopt;
    }
    return *found;
}

bool CurrentNetworks::Rename(const std::string& id, const std::string& name) {
    if (!known.Rename(id, name)) {
        return false;
    }
    if (!knownPath.empty()) {
        std::string why;
        knownProblem = known.Save(knownPath, why) ? std::string() : why;
    }
    // Only gateway networks are in `known`, so no NetworkManager connection takes the name.
    for (NetworkIdentity& network : networks) {
        if (network.id == id) {
            network.name = name;
        }
    }
    emit Changed();
    return true;
}

void CurrentNetworks::ScheduleRefresh() {
    // A burst of link, route and neighbour messages (or NetworkManager's property changes) makes
    // one read.
    if (refreshPending) {
        return;
    }
    refreshPending = true;
    // The zero timer fires once control is back in the event loop, and having `this` as its
    // context cancels it if the object is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the read, so a change reported during Refresh can queue another one.
        refreshPending = false;
        Refresh();
    });
}

void CurrentNetworks::Refresh() {
    std::vector<NetworkIdentity> read;
    // A failed read leaves the previous gateways in use, so their networks do not drop out of the
    // map because of it.
    if (GatewayNetworks::Read(read)) {
        lastGateways = std::move(read);
    }
    const std::size_t knownBefore = known.Entries().size();
    std::vector<NetworkIdentity> fresh = Combine(manager->Networks(), lastGateways, known);
    // Combine may add entries to `known` for gateways it had not met; a changed count is the sign
    // that the file needs writing.
    if (known.Entries().size() != knownBefore && !knownPath.empty()) {
        std::string why;
        knownProblem = known.Save(knownPath, why) ? std::string() : why;
    }
    if (fresh != networks) {
        networks = std::move(fresh);
        emit Changed();
    }
}

std::vector<NetworkIdentity> CurrentNetworks::Combine(const std::vector<NetworkIdentity>& managed,
                                                      const std::vector<NetworkIdentity>& gateways,
                                                      KnownNetworks& known) {
    std::vector<NetworkIdentity> combined;
    const auto has = [&](std::int32_t ifindex) {
        return std::any_of(combined.begin(), combined.end(),
                           [ifindex](const NetworkIdentity& n) { return n.ifindex == ifindex; });
    };
    // Managed networks go first so that they win their interface: managed {2} and gateways {2, 3}
    // give 2 from NetworkManager and 3 from the gateway. NameFor is called just for gateway
    // networks that are taken, so a gateway behind a managed interface gets no entry here.
    for (const NetworkIdentity& network : managed) {
        if (network.ifindex > 0 && !network.id.empty() && !has(network.ifindex)) {
            combined.push_back(network);
        }
    }
    for (const NetworkIdentity& network : gateways) {
        if (network.ifindex > 0 && !network.id.empty() && !has(network.ifindex)) {
            combined.push_back(network);
            combined.back().name = known.NameFor(network.id);
        }
    }
    // A fixed order keeps the comparison in Refresh from seeing a change when a source merely
    // lists its interfaces differently.
    std::stable_sort(
        combined.begin(), combined.end(),
        [](const NetworkIdentity& a, const NetworkIdentity& b) { return a.ifindex < b.ifindex; });
    return combined;
}
