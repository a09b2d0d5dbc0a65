#pragma once

#include <functional>

#include <QObject>
#include <QString>

// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus: GNOME, KDE, XFCE, Cinnamon, dunst, mako).
// The call is asynchronous, so a slow or hung service never holds the window; when there is no
// service (no session bus, no owner of the name and none to start) the fallback runs instead.
class DesktopNotifier final {
  public:
    // Shows the text some other way (the tray's own balloon); false when it cannot either.
    using Fallback = std::function<bool(const QString& summary, const QString& body)>;

    // `context` owns the calls in flight: a reply that arrives after it is gone is dropped.
    explicit DesktopNotifier(QObject* context);

    // The notification's urgency hint: critical ones (an allowance used up) stay on screen
    // until the user closes them on most desktops.
    enum class Urgency : unsigned char { Low = 0, Normal = 1, Critical = 2 };

    // `summary` and `body` are plain text (a profile's name may hold anything); they are
    // escaped for a service that reads markup.
    void Send(const QString& summary, const QString& body, Fallback fallback,
              Urgency urgency = Urgency::Normal);

    // How long a call may take before it counts as failed (milliseconds).
    static constexpr int kCallTimeoutMs = 10000;

  private:
    // Sends the Notify call, its texts escaped when the service reads markup.
    void Notify(const QString& summary, const QString& body, Fallback fallback,
                Urgency urgency) const;

    QObject* context = nullptr;
    // Whether the service reads markup ("body-markup" among its capabilities; some services
    // read it in the summary too), once asked. UI thread only.
    enum class Markup { Unknown, Read, Plain };
    Markup markup = Markup::Unknown;
};
