#include "SingleInstance.h"

#include <cstdio>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include "CMainDlg.h"
#include "ErrorBox.h"

namespace {

constexpr int kWaitMs = 2000;
constexpr char kRaiseRequest[] = "raise\n";

} // namespace

SingleInstance::SingleInstance(std::string profileDirectory, QObject* parent)
    : QObject(parent), lock(std::move(profileDirectory)) {}

SingleInstance::~SingleInstance() = default;

std::string SingleInstance::ServerPath() const {
    const std::string runtime = DirectoryLock::RuntimeDirectory();
    return runtime.empty() ? std::string() : runtime + "/ratewick-" + lock.Key() + ".socket";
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
    if (path.empty()) {
        return;
    }
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // This process holds the lock, so a socket left at the path is a dead instance's.
    QLocalServer::removeServer(QString::fromStdString(path));
    if (!server->listen(QString::fromStdString(path))) {
        std::fprintf(stderr, "ratewick: cannot listen for later starts: %s\n",
                     server->errorString().toLocal8Bit().constData());
        return;
    }
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Any request line is a request to show the window; nothing else is read.
                if (peer->canReadLine()) {
                    peer->readAll();
                    if (raise) {
                        raise();
                    }
                    peer->disconnectFromServer();
                }
            });
        }
    });
}

bool SingleInstance::AskRunningInstance() const {
    const std::string path = ServerPath();
    if (path.empty()) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path));
    if (!socket.waitForConnected(kWaitMs)) {
        return false;
    }
    socket.write(kRaiseRequest);
    return socket.waitForBytesWritten(kWaitMs);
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
