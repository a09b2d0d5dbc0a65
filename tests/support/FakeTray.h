#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>

#include "ui/TrayShell.h"

// A notification area that can refuse: `acceptAdd` false stands for a desktop without a
// system tray, `acceptRemove` false for a shell that refuses the delete.
class FakeTray final : public TrayShell {
  public:
    bool Add(int iconId, const QIcon& icon, const QString& tip) override {
        ++adds;
        if (!acceptAdd || shown) {
            return false;
        }
        shown = true;
        id = iconId;
        tips.append(tip);
        icons.append(icon);
        return true;
    }
    bool Remove(int iconId) override {
        ++removes;
        if (!acceptRemove || !shown || iconId != id) {
            return false;
        }
        shown = false;
        return true;
    }
    void Modify(int iconId, const QString& tip) override {
        if (shown && iconId == id) {
            tips.append(tip);
        }
    }
    void SetIcon(int iconId, const QIcon& icon) override {
        if (shown && iconId == id) {
            icons.append(icon);
        }
    }
    bool ShowMessage(int iconId, const QString& title, const QString& text) override {
        if (!shown || iconId != id) {
            return false;
        }
        messages.append(title + QLatin1Char('\n') + text);
        return true;
    }
    void SetNotify(Notify callback) override { notify = std::move(callback); }

    bool acceptAdd = true;
    bool acceptRemove = true;
    bool shown = false;
    int id = 0;
    int adds = 0;
    int removes = 0;
    // The tip at the add, then every modified tip.
    QStringList tips;
    // The icon at the add, then every changed icon.
    QList<QIcon> icons;
    // Balloons shown: title, line feed, text.
    QStringList messages;
    Notify notify;
};
