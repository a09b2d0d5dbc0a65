/*
 * Marks connections as metered and later sets them back, with the answers arriving through a
 * signal. ConnectionsOf turns a profile's binding into connections; Mark and Undo enter each
 * request in `inFlight` and pass it to MeteredMark, and OnFinished uses that entry to tell which
 * of the two it answers. `marks` holds what is still to be set back and is saved after each
 * change. Load has to run before Undo can set back marks of an earlier run. Mark's callers get one
 * joined text when Answered has counted the whole batch down.
 */
#include "ui/MeteredAtAllowance.h"

#include <algorithm>
#include <utility>

#include <QLoggingCategory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "storage/Profile.h"

namespace {
// Marks set back or not, and a state file that could not be written (for developers and the
// journal; the user hears of a mark in the allowance notification).
Q_LOGGING_CATEGORY(lcMetered, "ratewick.metered", QtWarningMsg)

constexpr std::string_view kManagedPrefix = "nm/";

// getifaddrs' list, freed however the walk ends.
struct InterfaceAddresses final {
    ifaddrs* list = nullptr;
    InterfaceAddresses() {
        if (::getifaddrs(&list) != 0) {
            // After a failure the pointer is not relied on; null makes the walk empty and the
            // destructor do nothing.
            list = nullptr;
        }
    }
    ~InterfaceAddresses() {
        if (list != nullptr) {
            ::freeifaddrs(list);
        }
    }
    // A copy would free the same list a second time.
    InterfaceAddresses(const InterfaceAddresses&) = delete;
    InterfaceAddresses& operator=(const InterfaceAddresses&) = delete;
};

// `message` is used only for Failed, or an outcome without a case; the other sentences explain
// themselves.
QString MarkSentence(const QString& name, MeteredMark::Outcome outcome, const QString& message) {
    switch (outcome) {
    case MeteredMark::Outcome::Changed:
        return QStringLiteral("%1 is now marked as metered until the period ends.").arg(name);
    case MeteredMark::Outcome::Unchanged:
        return QStringLiteral("%1 was already marked as metered.").arg(name);
    case MeteredMark::Outcome::NotRunning:
        return QStringLiteral("%1 was not marked as metered: NetworkManager is not running.")
            .arg(name);
    case MeteredMark::Outcome::NoSuchConnection:
        return QStringLiteral("%1 was not marked as metered: NetworkManager no longer has it.")
            .arg(name);
    case MeteredMark::Outcome::NeedsPassword:
        return QStringLiteral("Marking %1 as metered needs an administrator's password; it was "
                              "left as it was.")
            .arg(name);
    case MeteredMark::Outcome::Failed:
        break;
    }
    return QStringLiteral("%1 could not be marked as metered: %2").arg(name, message);
}

} // namespace

MeteredAtAllowance::MeteredAtAllowance(QString bus, std::string statePath, QObject* parent)
    : QObject(parent), busAddress(std::move(bus)), path(std::move(statePath)) {}

MeteredAtAllowance::~MeteredAtAllowance() = default;

MeteredAtAllowance::Binding MeteredAtAllowance::Binding::Of(const Profile& profile) {
    return {profile.Ip(), profile.network};
}

std::vector<NetworkIdentity> MeteredAtAllowance::NetworksOf(
    const Binding& profile, std::span<const NetworkIdentity> current,
    const std::function<std::int32_t(const std::string& address)>& interfaceOf) {
    std::vector<NetworkIdentity> found;
    const bool bound = !profile.network.empty();
    const bool all = !bound && profile.ip == Profile::kAllAddresses;
    // The interface is looked up only when an address decides the match and there is a network to
    // compare with.
    const std::int32_t ifindex = all || bound || current.empty() ? 0 : interfaceOf(profile.ip);
    for (const NetworkIdentity& network : current) {
        // A bound network takes precedence over the address. The test for ifindex > 0 keeps the
        // answer 0, meaning no interface holds the address, from matching a network whose own
        // index is 0.
        if (bound ? network.id == profile.network
                  : all || (ifindex > 0 && network.ifindex == ifindex)) {
            found.push_back(network);
        }
    }
    return found;
}

std::vector<MeteredAtAllowance::Connection> MeteredAtAllowance::ConnectionsOf(
    const Binding& profile, std::span<const NetworkIdentity> current,
    const std::function<std::int32_t(const std::string& address)>& interfaceOf) {
    std::vector<Connection> found;
    // Takes only ids with something after the prefix: "nm/abc" gives the UUID "abc", while "nm/"
    // alone or another kind of id is dropped. A UUID already in the list is not added again, so
    // the first name found stays.
    const auto add = [&](const std::string& id, const std::string& name) {
        if (!id.starts_with(kManagedPrefix) || id.size() == kManagedPrefix.size()) {
            return;
        }
        const QString uuid = QString::fromStdString(id.substr(kManagedPrefix.size()));
        if (std::none_of(found.begin(), found.end(),
                         [&uuid](const Connection& c) { return c.uuid == uuid; })) {
            found.push_back({uuid, name.empty() ? uuid : QString::fromStdString(name)});
        }
    };
    const std::vector<NetworkIdentity> networks = NetworksOf(profile, current, interfaceOf);
    for (const NetworkIdentity& network : networks) {
        add(network.id, network.name);
    }
    // The host is not on the bound network now, but its connection can still be named by the id;
    // without a name the UUID is shown.
    if (!profile.network.empty() && networks.empty()) {
        add(profile.network, std::string());
    }
    return found;
}

// Both sides are compared in binary form, so different spellings of one IPv6 address match. Text
// that is neither IPv4 nor IPv6 gives 0.
std::int32_t MeteredAtAllowance::InterfaceHolding(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = ::inet_pton(AF_INET, address.c_str(), &v4) == 1;
    if (!isV4 && ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return 0;
    }
    const InterfaceAddresses addresses;
    for (const ifaddrs* entry = addresses.list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        bool same = false;
        if (isV4 && entry->ifa_addr->sa_family == AF_INET) {
            const auto* held = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            same = held->sin_addr.s_addr == v4.s_addr;
        } else if (!isV4 && entry->ifa_addr->sa_family == AF_INET6) {
            const auto* held = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            same = std::equal(std::begin(held->sin6_addr.s6_addr),
                              std::end(held->sin6_addr.s6_addr), std::begin(v6.s6_addr));
        }
        if (same) {
            // if_nametoindex gives 0 if the interface has gone meanwhile, the same answer as for
            // an address nobody holds.
            return static_cast<std::int32_t>(::if_nametoindex(entry->ifa_name));
        }
    }
    return 0;
}

bool MeteredAtAllowance::Load(std::string& reason) {
    return path.empty() || marks.Load(path, reason);
}

MeteredMark& MeteredAtAllowance::Marker() {
    if (!marker) {
        marker = std::make_unique<MeteredMark>(busAddress);
        connect(marker.get(), &MeteredMark::Finished, this, &MeteredAtAllowance::OnFinished);
    }
    return *marker;
}

void MeteredAtAllowance::Undo(const std::vector<PlanNow>& plans) {
    // Copied: OnFinished may change the list (an answer that comes at once).
    const std::vector<MeteredMarks::Mark> kept = marks.marks;
    for (const MeteredMarks::Mark& mark : kept) {
        const auto plan = std::find_if(plans.begin(), plans.end(), [&mark](const PlanNow& p) {
            return p.profile == mark.profile;
        });
        // A profile missing from `plans` counts as not staying, so its mark is set back like one
        // whose period has moved on.
        const bool stays =
            plan != plans.end() && plan->marks && plan->periodFirst == mark.periodFirst;
        const QString uuid = QString::fromStdString(mark.uuid);
        if (stays || inFlight.count(uuid) != 0 || undoTried.count(mark.uuid) != 0) {
            continue;
        }
        // Both entries are made before Set, because the answer may come at once and OnFinished
        // ignores a UUID that is not in flight.
        undoTried.insert(mark.uuid);
        inFlight[uuid] = Pending{true, mark.profile, mark.periodFirst, uuid, 0};
        // Restores the value the connection had before it was marked, not a fixed one.
        Marker().Set(uuid, mark.previous);
    }
}

void MeteredAtAllowance::Mark(const std::string& profile, CalendarDay periodFirst,
                              const std::vector<Connection>& connections,
                              std::function<void(QString)> done) {
    const std::size_t batch = nextBatch++;
    Batch& waiting = batches[batch];
    waiting.done = std::move(done);
    // With two connections the count starts at 3. Even if both answer during the loop it stops at
    // 1, so `done` cannot run, nor the batch vanish, before the loop is through.
    waiting.waiting = connections.size() + 1; // and this call itself, answered last
    if (connections.empty()) {
        waiting.sentences << QStringLiteral(
            "No NetworkManager connection carries this profile now: none was marked as metered.");
    }
    for (const Connection& connection : connections) {
        // A connection with a mark on record is not asked for again, so its stored previous value
        // is not overwritten by the metered one.
        if (marks.Find(connection.uuid.toStdString()) != nullptr) {
            Answered(batch, QStringLiteral("%1 is already marked as metered until its period ends.")
                                .arg(connection.name));
        } else if (inFlight.count(connection.uuid) != 0) {
            Answered(batch, QStringLiteral("%1 was not marked as metered: a change of it is "
                                           "still under way.")
                                .arg(connection.name));
        } else {
            inFlight[connection.uuid] =
                Pending{false, profile, periodFirst, connection.name, batch};
            Marker().Set(connection.uuid, 1);
        }
    }
    // Takes off the call's own share; with no connections, or with all answered already, this runs
    // `done` before Mark returns.
    Answered(batch, QString());
}

void MeteredAtAllowance::OnFinished(const QString& uuid, MeteredMark::Outcome outcome, int previous,
                                    const QString& message) {
    const auto it = inFlight.find(uuid);
    if (it == inFlight.end()) {
        return;
    }
    const Pending pending = it->second;
    // Erased before the outcome is handled, so Busy no longer counts this request when `done` or
    // SaveFailed runs.
    inFlight.erase(it);
    using Outcome = MeteredMark::Outcome;
    if (pending.undo) {
        // A connection that no longer exists has nothing left to set back, so its mark is dropped
        // as well.
        if (outcome == Outcome::Changed || outcome == Outcome::Unchanged ||
            outcome == Outcome::NoSuchConnection) {
            marks.Remove(uuid.toStdString());
            // A later mark of the connection is a new one, to be set back in its turn.
            undoTried.erase(uuid.toStdString());
            Save();
            qCDebug(lcMetered) << "set back" << uuid;
            return;
        }
        // Nothing was refused here, so the next Undo may try again.
        if (outcome == Outcome::NotRunning) {
            undoTried.erase(uuid.toStdString());
        }
        qCWarning(lcMetered) << "connection" << uuid
                             << "could not be set back from metered:" << outcome << message;
        // The mark stays on record; unless its UUID was released above, it is next tried in a
        // later run that loads it.
        return;
    }
    // Unchanged: the user had it metered already; nothing of it is Ratewick's to undo.
    if (outcome == Outcome::Changed && previous != 1) {
        // Recorded only after the change succeeded, with the previous value that Undo will need.
        marks.Add({uuid.toStdString(), previous, pending.profile, pending.periodFirst});
        Save();
    }
    Answered(pending.batch, MarkSentence(pending.name, outcome, message));
}

// An empty sentence only counts down, which is how Mark gives up its own share.
void MeteredAtAllowance::Answered(std::size_t batch, const QString& sentence) {
    const auto it = batches.find(batch);
    if (it == batches.end()) {
        return;
    }
    if (!sentence.isEmpty()) {
        it->second.sentences << sentence;
    }
    if (--it->second.waiting > 0) {
        return;
    }
    // The batch is moved out and erased before the callback runs, so the callback may call Mark
    // again without disturbing it.
    const Batch done = std::move(it->second);
    batches.erase(it);
    if (done.done) {
        done.done(done.sentences.join(QLatin1Char(' ')));
    }
}

void MeteredAtAllowance::Save() {
    if (path.empty()) {
        return;
    }
    std::string reason;
    // A failed write leaves the marks in memory, so they can still be set back during this run.
    if (!marks.Save(path, reason)) {
        qCWarning(lcMetered, "the metered-marks file could not be written: %s", reason.c_str());
        emit SaveFailed(QString::fromStdString(reason));
    }
}
