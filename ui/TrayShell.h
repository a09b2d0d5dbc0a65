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
    // Mouse messages the shell reports for the icon, with the numbers of the window messages
    // they stand for.
    static constexpr int kLeftButtonUp = 514;
    static constexpr int kLeftButtonDoubleClick = 515;
    static constexpr int kRightButtonUp = 517;
    static constexpr int kMiddleButtonUp = 520;
    using Notify = std::function<void(int iconId, int mouseMessage)>;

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
