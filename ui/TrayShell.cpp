#include "TrayShell.h"

#include <QSystemTrayIcon>

SystemTrayShell::SystemTrayShell() = default;

SystemTrayShell::~SystemTrayShell() = default;

bool SystemTrayShell::Add(int iconId, const QIcon& icon, const QString& tip) {
    if (trayIcon || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return false;
    }
    trayIcon = std::make_unique<QSystemTrayIcon>(icon);
    trayIcon->setToolTip(tip);
    shownId = iconId;
    QObject::connect(trayIcon.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (!notify) {
                             return;
                         }
                         switch (reason) {
                         case QSystemTrayIcon::DoubleClick:
                             notify(shownId, kLeftButtonDoubleClick);
                             break;
                         case QSystemTrayIcon::Trigger:
                             notify(shownId, kLeftButtonUp);
                             break;
                         case QSystemTrayIcon::Context:
                             notify(shownId, kRightButtonUp);
                             break;
                         case QSystemTrayIcon::MiddleClick:
                             notify(shownId, kMiddleButtonUp);
                             break;
                         case QSystemTrayIcon::Unknown:
                             break;
                         }
                     });
    trayIcon->show();
    return true;
}

bool SystemTrayShell::Remove(int iconId) {
    if (!trayIcon || iconId != shownId) {
        return false;
    }
    trayIcon->hide();
    trayIcon.reset();
    return true;
}

void SystemTrayShell::Modify(int iconId, const QString& tip) {
    if (trayIcon && iconId == shownId) {
        trayIcon->setToolTip(tip);
    }
}

void SystemTrayShell::SetNotify(Notify callback) {
    notify = std::move(callback);
}
