#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>
#include <QTimer>

class NetSocket;

// One host-name lookup at a time, run on a thread of its own so that the window's thread never
// waits for a resolver. getaddrinfo cannot be cancelled, so the thread is detached and owns
// what it uses (the name service, shared); a lookup that outlives its window, or that was given
// up, ends without touching it: the answer goes back through a link this object cuts when it
// goes or gives the lookup up.
class HostLookup final : public QObject {
    Q_OBJECT
  public:
    explicit HostLookup(QObject* parent = nullptr);
    ~HostLookup() override;

    // Asks `service` for the address of `name` (NetSocket::AddressOf); a lookup still running
    // is given up. Finished follows once, at the latest after `limit`.
    void Start(std::shared_ptr<NetSocket> service, const std::string& name,
               std::chrono::milliseconds limit);
    // Gives the running lookup up: no Finished for it.
    void Cancel();
    bool Running() const { return running; }

  signals:
    // `address` is the dotted quad found, empty when the name could not be resolved in time.
    void Finished(const QString& name, const QString& address);

  private:
    // The link the lookup threads answer through; `receiver` is null once no answer is wanted.
    struct Link {
        std::mutex lock;
        HostLookup* receiver = nullptr;
    };
    void Deliver(std::uint64_t lookup, const QString& address);
    // Throws std::system_error when no thread can be started.
    void StartThread(std::shared_ptr<NetSocket> service, const std::string& hostName,
                     std::uint64_t lookup);

    std::shared_ptr<Link> link;
    std::uint64_t current = 0; // the running lookup's number; answers of others are dropped
    bool running = false;
    QString name;
    QTimer limitTimer;
};
