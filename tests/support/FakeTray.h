#pragma once

#include <QString>
#include <QStringList>

#include "TrayShell.h"

// A notification area that can refuse: `acceptAdd` false stands for a desktop without a
// system tray, `acceptRemove` false for a shell that refuses the delete.
class FakeTray final : public TrayShell {
  public:
    bool Add(int iconId, const QIcon& /*icon*/, const QString& tip) override {
        ++adds;
        if (!acceptAdd || shown) {
            return false;
        }
        shown = true;
        id = iconId;
        tips.append(tip);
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
    void SetNotify(Notify callback) override { notify = std::move(callback); }

    bool acceptAdd = true;
    bool acceptRemove = true;
    bool shown = false;
    int id = 0;
    int adds = 0;
    int removes = 0;
    // The tip at the add, then every modified tip.
    QStringList tips;
    Notify notify;
};
