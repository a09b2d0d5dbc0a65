#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>

#include "networkmanager/BusConnection.h"

// Sets whether NetworkManager counts one of its connections metered (the connection's
// "connection.metered" setting, NMMetered: 0 unknown, 1 yes, 2 no), so that applications that
// ask (system updates, sync clients) hold back on it, and sets it back later. NetworkManager
// keeps the change with the connection, also across restarts; whoever asks keeps the previous
// value to set it back with.
//
// Asynchronous: NetworkManager may have its policy agent ask the user for a password before it
// allows the change, which can take as long as the user takes, so nothing here ever blocks.
// Every Set ends in exactly one Finished. Lives on the thread that owns it.
class MeteredMark final : public QObject {
    Q_OBJECT

  public:
    enum class Outcome {
        Changed,   // the setting now has the value asked for
        Unchanged, // it already had it; nothing was written
        NotRunning,
        NoSuchConnection,
        // NetworkManager's policy wants an administrator's password (or another user's
        // consent) for this change and did not get it.
        NeedsPassword,
        Failed,
    };
    Q_ENUM(Outcome)

    // `busAddress`: the bus NetworkManager is on; empty for the system bus.
    explicit MeteredMark(const QString& busAddress = {}, QObject* parent = nullptr);

    // Sets the metered value of the connection with UUID `uuid` to `value` (0, 1 or 2; any
    // other value fails at once).
    void Set(const QString& uuid, int value);

  signals:
    // `previous`: the connection's value before (valid with Changed and Unchanged, else -1);
    // `message`: NetworkManager's own words for a failure, for the log.
    void Finished(const QString& uuid, MeteredMark::Outcome outcome, int previous,
                  const QString& message);

  private:
    // The steps of Set, each on the answer of the one before.
    void Read(const QString& uuid, int value, const QString& connectionPath);
    // Sends `call` and hands its answer (a reply or an error) to `handle` on this thread.
    void OnReply(const QDBusMessage& call, int timeoutMs,
                 std::function<void(const QDBusMessage&)> handle);
    void Fail(const QString& uuid, const QString& errorName, const QString& message);

    BusConnection busConnection;
};
