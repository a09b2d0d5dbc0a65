#include "app/SingleInstance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include "app/InstanceSocket.h"
#include "ui/CMainDlg.h"
#include "ui/ErrorBox.h"

namespace {

constexpr int kWaitMs = 2000;
constexpr char kRaiseRequest[] = "raise\n";

// The address of `path`; false when it does not fit a Unix socket address.
bool SocketAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A descriptor held only to be given up when the process is out of them; -1 when none is left.
int OpenReserve() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

SingleInstance::SingleInstance(std::string profileDirectory, QObject* parent)
    : QObject(parent), lock(std::move(profileDirectory)) {}

SingleInstance::~SingleInstance() {
    if (reserveFd >= 0) {
        ::close(reserveFd);
    }
    if (serverFd >= 0) {
        ::close(serverFd);
        ::unlink(serverPath.c_str());
    }
}

std::string SingleInstance::ServerPath() const {
    return InstanceSocket::PathFor(lock.Directory());
}

bool SingleInstance::Start() {
    switch (lock.TryLock()) {
    case DirectoryLock::Result::Taken:
        Listen();
        return true;
    case DirectoryLock::Result::Unavailable:
        std::fprintf(stderr, "ratewick: the profiles directory could not be locked; a second "
                             "Ratewick on it would not be noticed\n");
        return true;
    case DirectoryLock::Result::HeldElsewhere:
        break;
    }
    if (AskRunningInstance()) {
        std::fprintf(stderr, "ratewick: Ratewick is already running; its window was brought "
                             "forward\n");
    } else {
        ErrorBox::Show(nullptr, QStringLiteral("Ratewick is already running."));
    }
    return false;
}

void SingleInstance::Listen() {
    const std::string path = ServerPath();
    sockaddr_un address{};
    if (!SocketAddress(path, address)) {
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::fprintf(stderr, "ratewick: cannot listen for later starts: %s\n",
                     std::strerror(errno));
        return;
    }
    // This process holds the lock, so a socket left at the path is a dead instance's.
    ::unlink(path.c_str());
    // Only the user may reach it (the runtime directory is the user's alone as well).
    const mode_t mask = ::umask(0077);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::listen(fd, 4) != 0) {
        std::fprintf(stderr, "ratewick: cannot listen for later starts: %s\n",
                     std::strerror(errno));
        ::close(fd);
        return;
    }
    serverFd = fd;
    serverPath = path;
    reserveFd = OpenReserve();
    server = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(server, &QSocketNotifier::activated, this, [this] { AcceptPeers(); });
}

void SingleInstance::AcceptPeers() {
    while (peers < kMaxPeers) {
        const int peer = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: the waiting connection would keep the socket readable
                // and this handler running for nothing. The reserve takes it and drops it.
                if (DropOneWaitingPeer()) {
                    continue;
                }
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                PauseAccepting(); // out of memory or descriptors with no reserve: try later
            }
            return;
        }
        ++peers;
        Watch(peer);
    }
    // At the limit: later connections wait in the backlog until a peer is done.
    server->setEnabled(false);
}

bool SingleInstance::DropOneWaitingPeer() {
    if (reserveFd < 0) {
        return false;
    }
    ::close(reserveFd);
    reserveFd = -1;
    const int peer = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) {
        ::close(peer);
    }
    reserveFd = OpenReserve();
    return peer >= 0 && reserveFd >= 0;
}

void SingleInstance::PauseAccepting() {
    server->setEnabled(false);
    QTimer::singleShot(kRetryAcceptMs, this, [this] {
        if (reserveFd < 0) {
            reserveFd = OpenReserve();
        }
        server->setEnabled(peers < kMaxPeers);
    });
}

void SingleInstance::Watch(int peer) {
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(peer), QSocketNotifier::Read, this);
    // The bytes of the request line so far; a line longer than this is no request.
    auto line = std::make_shared<std::string>();
    const auto done = [notifier] {
        notifier->setEnabled(false);
        notifier->deleteLater();
    };
    connect(notifier, &QSocketNotifier::activated, this, [this, peer, line, done] {
        char bytes[64];
        const ssize_t got = ::recv(peer, bytes, sizeof bytes, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got > 0) {
            line->append(bytes, static_cast<std::size_t>(got));
        }
        const std::size_t end = line->find('\n');
        if (got > 0 && end == std::string::npos && line->size() < 256) {
            return; // the line goes on
        }
        // An end or an error before a whole line is no request.
        if (end != std::string::npos && InstanceSocket::PeerIsThisUser(peer)) {
            Serve(peer, line->substr(0, end));
        }
        done();
    });
    // A peer that says nothing holds its slot no longer than this.
    QTimer::singleShot(kPeerTimeoutMs, notifier, done);
    // The descriptor lives as long as its notifier, however that ends (also when this object
    // goes first and takes its children with it).
    connect(notifier, &QObject::destroyed, [peer] { ::close(peer); });
    connect(notifier, &QObject::destroyed, this, [this] {
        --peers;
        if (server != nullptr && reserveFd >= 0) {
            server->setEnabled(true);
        }
    });
}

void SingleInstance::Serve(int peer, const std::string& line) {
    if (line != "save") {
        // Any other line is a request to show the window.
        if (raise) {
            raise();
        }
        return;
    }
    const bool saved = save && save();
    // The answer is a few bytes into the socket's empty buffer: it never waits. A reporter that
    // has given up waiting is no fault.
    const char* answer = saved ? "saved\n" : "failed\n";
    ::send(peer, answer, std::strlen(answer), MSG_NOSIGNAL);
}

bool SingleInstance::AskRunningInstance() const {
    sockaddr_un address{};
    if (!SocketAddress(ServerPath(), address)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A listening instance takes the connection at once (the backlog holds it); a stale socket
    // refuses it. The send waits at most kWaitMs for room.
    const timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const bool sent =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        InstanceSocket::PeerIsThisUser(fd) &&
        ::send(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof kRaiseRequest - 1);
    ::close(fd);
    return sent;
}

bool SingleInstance::SaveFromMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dlg = qobject_cast<CMainDlg*>(widget)) {
            return dlg->SaveNow();
        }
    }
    // Still starting: nothing has been counted yet, so the files are as fresh as they get.
    return true;
}

void SingleInstance::RaiseMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dlg = qobject_cast<CMainDlg*>(widget)) {
            if (dlg->inTray.load()) {
                dlg->SetTrayMode(false);
            } else {
                dlg->setWindowState(dlg->windowState() & ~Qt::WindowMinimized);
                dlg->show();
                dlg->raise();
                dlg->activateWindow();
            }
        }
    }
}
