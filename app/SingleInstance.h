#pragma once

#include <functional>
#include <string>

#include <QObject>

#include "DirectoryLock.h"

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
    // Takes the waiting connections; each one's first line is a request to show the window.
    void AcceptPeers();
    // Asks the running instance to show its window; false when it could not be reached.
    bool AskRunningInstance() const;
    static void RaiseMainWindow();
    static bool SaveFromMainWindow();
    // Serves one complete request line from `peer`.
    void Serve(int peer, const std::string& line);

    DirectoryLock lock;
    // The listening socket (owned; closed in the destructor) and its notifier (owned through
    // the Qt parent, this). Each accepted peer's descriptor is closed with its notifier, a
    // child too, once its line, its end or an error has been read.
    int serverFd = -1;
    std::string serverPath;
    QSocketNotifier* server = nullptr;
    std::function<void()> raise = &SingleInstance::RaiseMainWindow;
    std::function<bool()> save = &SingleInstance::SaveFromMainWindow;
};
