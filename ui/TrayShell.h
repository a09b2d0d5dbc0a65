#pragma once

#include <functional>
#include <memory>

#include <QIcon>
#include <QString>

class QSystemTrayIcon;

// The notification area as the main window uses it: add the application icon with a tip,
// change the tip, remove the icon. The live shell is the desktop's system tray; tests use
// one that can refuse.
class TrayShell {
  public:
    // What the user did to the icon. A tray whose only gesture is activation (a StatusNotifier
    // host that restores on a click) reports it as a DoubleClick, the restoring gesture.
    enum class Action {
        Click,        // primary button, once
        DoubleClick,  // primary button, twice: restores the window
        ContextClick, // the context menu's button
        MiddleClick,
    };
    using Notify = std::function<void(int iconId, Action action)>;

    virtual ~TrayShell() = default;
    // False when the shell refuses (no notification area); nothing is shown then.
    virtual bool Add(int iconId, const QIcon& icon, const QString& tip) = 0;
    // False when there is no icon to remove.
    virtual bool Remove(int iconId) = 0;
    // Changes the tip of a shown icon; an icon that is gone is left alone.
    virtual void Modify(int iconId, const QString& tip) = 0;
    // Changes the picture of a shown icon; an icon that is gone is left alone.
    virtual void SetIcon(int iconId, const QIcon& icon) = 0;
    // The shell's own message balloon at the shown icon; false when there is no icon to show
    // it at (or the shell has no balloons).
    virtual bool ShowMessage(int iconId, const QString& title, const QString& text) = 0;
    // Receives every mouse action on the icon.
    virtual void SetNotify(Notify notify) = 0;
};

// The desktop's system tray (QSystemTrayIcon). With no system tray available the add is
// refused.
//
// Two kinds of tray exist. An XEmbed tray reports clicks and double clicks as the design
// expects. A StatusNotifier tray (the D-Bus kind of KDE Plasma, GNOME's AppIndicator
// extension, XFCE, Cinnamon) reports one gesture only, the activation (a single click):
// there it stands for the left double click, so that the window can be brought back.
class SystemTrayShell final : public TrayShell {
  public:
    SystemTrayShell();
    ~SystemTrayShell() override;

    bool Add(int iconId, const QIcon& icon, const QString& tip) override;
    bool Remove(int iconId) override;
    void Modify(int iconId, const QString& tip) override;
    void SetIcon(int iconId, const QIcon& icon) override;
    bool ShowMessage(int iconId, const QString& title, const QString& text) override;
    void SetNotify(Notify notify) override;

    // True when the icon goes to a StatusNotifier host (the toolkit's own choice of tray: a
    // watcher on the session bus with a host registered). Asked once, as the toolkit does.
    bool StatusNotifierTray();

  private:
    // Unknown (-1) until the first add, then 0 or 1.
    int statusNotifier = -1;
    int shownId = 0;
    Notify notify;
    // Exists while the icon is shown.
    std::unique_ptr<QSystemTrayIcon> trayIcon;
};
