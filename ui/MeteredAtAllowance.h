#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "networkmanager/MeteredMark.h"
#include "networks/NetworkIdentity.h"
#include "storage/CalendarDay.h"
#include "storage/MeteredMarks.h"

struct Profile;

// A plan's "mark the network as metered until the next period" action: marks the
// NetworkManager connections a profile counts on at its allowance, keeps what it changed in the
// metered-marks state file, and sets each one back when the plan's next period starts, when the
// plan or its action goes away or the profile does (also after a restart). Never marks a
// connection the user already had metered, so never undoes one. UI thread; every change is
// asynchronous (NetworkManager may ask for a password), nothing blocks.
class MeteredAtAllowance final : public QObject {
    Q_OBJECT

  public:
    // What ties a profile to the host's networks: a Profile's `ip` and `network`, copied out so
    // that nothing here holds the profile lock.
    struct Binding final {
        std::string ip;
        std::string network;
        static Binding Of(const Profile& profile);
    };
    struct Connection final {
        QString uuid;
        QString name; // what the user sees
    };
    // A profile as the undoing needs it: whether its plan marks at the allowance now, and the
    // first day of its period in progress.
    struct PlanNow final {
        std::string profile;
        bool marks = false;
        CalendarDay periodFirst{};
    };

    // `busAddress`: NetworkManager's bus, empty for the system bus. `path`: the state file,
    // empty to keep the marks in memory only.
    explicit MeteredAtAllowance(QString busAddress = {},
                                std::string path = MeteredMarks::DefaultPath(),
                                QObject* parent = nullptr);
    ~MeteredAtAllowance() override;

    // The networks `profile` counts on now, among `current`: bound to a network, that one while
    // the host is on it; bound to an address, the network of the interface holding it
    // (`interfaceOf` gives the address's ifindex, 0 when none holds it); all addresses, all.
    static std::vector<NetworkIdentity>
    NetworksOf(const Binding& profile, std::span<const NetworkIdentity> current,
               const std::function<std::int32_t(const std::string& address)>& interfaceOf);
    // The NetworkManager connections `profile` counts on now: bound to an "nm/" network, that
    // one; bound to an address, the network of the interface holding it (`interfaceOf` gives
    // the address's ifindex, 0 when none holds it); all addresses, every current NetworkManager
    // network (NetworksOf, but a bound "nm/" network also while the host is not on it). Each
    // once; names from `current`, else the UUID.
    static std::vector<Connection>
    ConnectionsOf(const Binding& profile, std::span<const NetworkIdentity> current,
                  const std::function<std::int32_t(const std::string& address)>& interfaceOf);
    // The ifindex of the interface holding `address` now, 0 when none does.
    static std::int32_t InterfaceHolding(const std::string& address);

    // Reads the state file (once, at the start); false with `reason` when it could not be read.
    bool Load(std::string& reason);
    // Sets back every mark whose profile is not in `plans`, marks no more, or is in another
    // period now. Each is tried once a run (a refused password is not asked for again at every
    // check), unless NetworkManager was not running.
    void Undo(const std::vector<PlanNow>& plans);
    // Marks `connections` metered for `profile`'s period starting on `periodFirst`; `done` gets
    // what happened, a sentence per connection for the notification, once every one answered.
    void Mark(const std::string& profile, CalendarDay periodFirst,
              const std::vector<Connection>& connections, std::function<void(QString)> done);

    const MeteredMarks& Marks() const { return marks; }
    // Whether a change is still waiting for NetworkManager's answer.
    bool Busy() const { return !inFlight.empty(); }

  signals:
    // The state file could not be written (`reason`): a mark may then not be undone after a
    // restart.
    void SaveFailed(const QString& reason);

  private:
    struct Pending final {
        bool undo = false;
        std::string profile;
        CalendarDay periodFirst{};
        QString name;
        std::size_t batch = 0; // Mark's batch, for its sentence
    };
    struct Batch final {
        QStringList sentences;
        std::size_t waiting = 0;
        std::function<void(QString)> done;
    };

    MeteredMark& Marker();
    void OnFinished(const QString& uuid, MeteredMark::Outcome outcome, int previous,
                    const QString& message);
    void Save();
    void Answered(std::size_t batch, const QString& sentence);

    QString busAddress;
    std::string path;
    MeteredMarks marks;
    std::unique_ptr<MeteredMark> marker; // made on first use: no bus is touched before
    std::map<QString, Pending> inFlight; // by UUID
    std::set<std::string> undoTried;     // UUIDs tried this run
    std::map<std::size_t, Batch> batches;
    std::size_t nextBatch = 0;
};
