/*
 * Shows one notification area icon through QSystemTrayIcon and translates its activations into
 * Action values for a callback. Add creates the icon and remembers its id; the other icon calls
 * take effect just while that icon exists and the id matches. A D-Bus query made during Add
 * decides what a plain activation means, because StatusNotifier trays report the user's main
 * gesture differently.
 */
#include "ui/TrayShell.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QLoggingCategory>
#include <QSystemTrayIcon>

namespace {
// Which kind of tray was found and what the icon reports; for developers
// (QT_LOGGING_RULES="ratewick.tray.debug=true").
Q_LOGGING_CATEGORY(lcTray, "ratewick.tray", QtWarningMsg)
} // namespace

SystemTrayShell::SystemTrayShell() = default;

// Defined here, where QSystemTrayIcon is a complete type, as deleting the owned icon requires.
SystemTrayShell::~SystemTrayShell() = default;

bool SystemTrayShell::StatusNotifierTray() {
    // Negative means not asked yet. The first answer, 0 or 1, is kept for the life of this object,
    // so a host that registers later is not noticed.
    if (statusNotifier < 0) {
        const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
        QDBusConnection bus = QDBusConnection::sessionBus();
        bool registered = false;
        // Without a session bus or a registered watcher the answer stays false, and no interface
        // object is made for an absent service.
        if (bus.isConnected() && bus.interface() != nullptr &&
            bus.interface()->isServiceRegistered(watcherService)) {
            QDBusInterface watcher(watcherService, QStringLiteral("/StatusNotifierWatcher"),
                                   watcherService, bus);
            // A failed property read gives an invalid QVariant, which toBool turns into false.
            registered = watcher.property("IsStatusNotifierHostRegistered").toBool();
        }
        statusNotifier = registered ? 1 : 0;
        qCDebug(lcTray) << "StatusNotifier host registered:" << registered;
    }
    return statusNotifier == 1;
}

bool SystemTrayShell::Add(int iconId, const QIcon& icon, const QString& tip) {
    // One icon at a time: a second Add is refused, even with another id, until Remove has run.
    if (trayIcon || !QSystemTrayIcon::isSystemTrayAvailable()) {
        qCDebug(lcTray) << "add refused: no system tray";
        return false;
    }
    const bool activationRestores = StatusNotifierTray();
    trayIcon = std::make_unique<QSystemTrayIcon>(icon);
    trayIcon->setToolTip(tip);
    shownId = iconId;
    // The tray kind is captured by value and so stays fixed for this icon. `notify` and `shownId`
    // are read through `this` at each activation, so SetNotify may be called before or after Add.
    QObject::connect(trayIcon.get(), &QSystemTrayIcon::activated,
                     [this, activationRestores](QSystemTrayIcon::ActivationReason reason) {
                         qCDebug(lcTray) << "activated:" << reason;
                         if (!notify) {
                             return;
                         }
                         switch (reason) {
                         case QSystemTrayIcon::DoubleClick:
                             notify(shownId, Action::DoubleClick);
                             break;
                         case QSystemTrayIcon::Trigger:
                             // A StatusNotifier host's activation is that tray's only
                             // gesture, so it does what the double click does elsewhere.
                             notify(shownId,
                                    activationRestores ? Action::DoubleClick : Action::Click);
                             break;
                         case QSystemTrayIcon::Context:
                             notify(shownId, Action::ContextClick);
                             break;
                         case QSystemTrayIcon::MiddleClick:
                             notify(shownId, Action::MiddleClick);
                             break;
                         case QSystemTrayIcon::Unknown:
                             break;
                         }
                     });
    trayIcon->show();
    qCDebug(lcTray) << "icon added";
    return true;
}

// `shownId` keeps its old value afterwards. That does no harm, since the methods test `trayIcon`
// before they compare ids.
bool SystemTrayShell::Remove(int iconId) {
    if (!trayIcon || iconId != shownId) {
        return false;
    }
    trayIcon->hide();
    trayIcon.reset();
    qCDebug(lcTray) << "icon removed";
    return true;
}

void SystemTrayShell::Modify(int iconId, const QString& tip) {
    if (trayIcon && iconId == shownId) {
        trayIcon->setToolTip(tip);
    }
}

void SystemTrayShell::SetIcon(int iconId, const QIcon& icon) {
    if (trayIcon && iconId == shownId) {
        trayIcon->setIcon(icon);
    }
}

bool SystemTrayShell::ShowMessage(int iconId, const QString& title, const QString& text) {
    if (!trayIcon || iconId != shownId || !QSystemTrayIcon::supportsMessages()) {
        return false;
    }
    // Uses the icon shown at the moment, so an earlier SetIcon also changes the picture in the
    // message. The true returned below means the message was handed over, not that the user saw
    // it.
    trayIcon->showMessage(title, text, trayIcon->icon());
    return true;
}

// Replaces the earlier callback. With an empty one, activations are logged and then dropped.
void SystemTrayShell::SetNotify(Notify callback) {
    notify = std::move(callback);
}
