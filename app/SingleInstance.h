#pragma once

#include <functional>
#include <string>

#include <QObject>

#include "app/DirectoryLock.h"

class QSocketNotifier;

// One Ratewick per profiles directory. The first start takes the directory's lock and listens
// for later starts on a local socket in the runtime directory named after the directory; a
// later start finds the lock taken, asks the running one to bring its window forward (or, when
// it cannot reach it, tells the user that Ratewick is already running) and ends without
// touching any file. Lives on the UI thread for the whole run.
//
// The socket is a plain Unix stream socket, readable and writable by the user alone, watched by
// the UI thread's event loop; a request is one line (InstanceSocket has the requests and the
// answer to "save"), and nothing after it is read. A peer that runs as another user is not
// served.
class SingleInstance final : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(std::string profileDirectory, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True: this process may run (it holds the lock, or no lock could be made, which is said on
    // stderr). False: another Ratewick runs on the directory and has been asked to show itself.
    bool Start();

    // What a later start's request does; by default the main window is brought forward (out
    // of the tray when it is there). Tests observe it.
    void SetRaiseHandler(std::function<void()> handler) { raise = std::move(handler); }

    // What a report's "save" request does: save every profile now; true when every file was
    // written. By default the main window saves (before it exists nothing is counted, so there
    // is nothing to save). Tests observe it.
    void SetSaveHandler(std::function<bool()> handler) { save = std::move(handler); }

    // The local socket's path for this directory; empty without a runtime directory.
    std::string ServerPath() const;

  private:
    void Listen();
    // Takes the waiting connections, up to kMaxPeers at once; each one's first line is a
    // request.
    void AcceptPeers();
    // Reads `peer`'s request line; the peer is closed once it is served, ends, errs or has
    // said nothing for kPeerTimeoutMs.
    void Watch(int peer);
    // Out of descriptors: accepts one waiting connection on the reserve descriptor and closes
    // it; false when there is no reserve or nothing was taken.
    bool DropOneWaitingPeer();
    // Stops accepting for kRetryAcceptMs (no descriptor or memory to take a connection with).
    void PauseAccepting();
    // Asks the running instance to show its window; false when it could not be reached.
    bool AskRunningInstance() const;
    static void RaiseMainWindow();
    static bool SaveFromMainWindow();
    // Serves one complete request line from `peer`.
    void Serve(int peer, const std::string& line);

    // A same-user flood of connections must not take every descriptor the saves need, nor keep
    // the UI thread busy: at most this many peers are open at once, each for at most this long.
    static constexpr int kMaxPeers = 8;
    static constexpr int kPeerTimeoutMs = 2000;
    static constexpr int kRetryAcceptMs = 500;

    DirectoryLock lock;
    // The listening socket (owned; closed in the destructor) and its notifier (owned through
    // the Qt parent, this). Each accepted peer's descriptor is closed with its notifier, a
    // child too, once its line, its end or an error has been read.
    int serverFd = -1;
    std::string serverPath;
    QSocketNotifier* server = nullptr;
    // Peers accepted and not yet closed (UI thread only).
    int peers = 0;
    // An open descriptor (of /dev/null, owned) given up to accept and drop one connection when
    // the process is out of descriptors; -1 while it could not be had again.
    int reserveFd = -1;
    std::function<void()> raise = &SingleInstance::RaiseMainWindow;
    std::function<bool()> save = &SingleInstance::SaveFromMainWindow;
};
