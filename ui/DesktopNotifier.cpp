#include "ui/DesktopNotifier.h"

#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QStringList>
#include <QVariantMap>

namespace {
// Which way a notification went; for developers
// (QT_LOGGING_RULES="ratewick.notify.debug=true").
Q_LOGGING_CATEGORY(lcNotify, "ratewick.notify", QtWarningMsg)

void RunFallback(const DesktopNotifier::Fallback& fallback, const QString& summary,
                 const QString& body) {
    if (fallback && fallback(summary, body)) {
        qCDebug(lcNotify) << "shown by the tray instead:" << summary;
        return;
    }
    // No service and no tray: nothing to show it with. Counting goes on regardless.
    qCDebug(lcNotify) << "no way to show:" << summary;
}
} // namespace

DesktopNotifier::DesktopNotifier(QObject* owner) : context(owner) {}

void DesktopNotifier::Send(const QString& summary, const QString& body, Fallback fallback,
                           Urgency urgency) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCDebug(lcNotify) << "no session bus";
        RunFallback(fallback, summary, body);
        return;
    }
    if (markup != Markup::Unknown) {
        Notify(summary, body, std::move(fallback), urgency);
        return;
    }
    const QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, kCallTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [this, summary, body, urgency,
                      fallback = std::move(fallback)](QDBusPendingCallWatcher* finished) mutable {
                         finished->deleteLater();
                         const QDBusPendingReply<QStringList> reply = *finished;
                         // No answer (no service): Notify fails the same way and takes the
                         // fallback, and the next notice asks again.
                         if (!reply.isError()) {
                             markup = reply.value().contains(QStringLiteral("body-markup"))
                                          ? Markup::Read
                                          : Markup::Plain;
                         }
                         Notify(summary, body, std::move(fallback), urgency);
                     });
}

void DesktopNotifier::Notify(const QString& summary, const QString& body, Fallback fallback,
                             Urgency urgency) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // A name like "<img src=...>" must reach the user as text, not as markup the service acts
    // on.
    const bool escape = markup == Markup::Read;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
    // the icon by its theme name (installed with the program), the server's own time-out; the
    // urgency hint is a byte (D-Bus type y), as freedesktop.org's notification interface types it.
    call << QStringLiteral("Ratewick") << quint32(0) << QStringLiteral("ratewick")
         << (escape ? summary.toHtmlEscaped() : summary) << (escape ? body.toHtmlEscaped() : body)
         << QStringList()
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("ratewick")},
                        {QStringLiteral("urgency"),
                         QVariant::fromValue(static_cast<uchar>(urgency))}}
         << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, kCallTimeoutMs), context);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, context,
        [summary, body, fallback = std::move(fallback)](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<quint32> reply = *finished;
            if (reply.isError()) {
                qCDebug(lcNotify) << "the notification service failed:" << reply.error().name()
                                  << reply.error().message();
                RunFallback(fallback, summary, body);
                return;
            }
            qCDebug(lcNotify) << "sent as notification" << reply.value() << summary;
        });
}
