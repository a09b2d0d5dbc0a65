#pragma once

#include <map>
#include <string>

#include <QIcon>
#include <QString>

// Names and icons of applications by their id, from the desktop entries installed where the
// desktop looks for them (XDG_DATA_DIRS, XDG_DATA_HOME), read through GIO's GDesktopAppInfo.
// An id with no entry (a service, another user, an executable, "unattributed") keeps the name
// it was saved with and a generic icon. Answers are kept for the object's life: entries seldom
// change while a window is open. UI thread.
class DesktopApps final {
  public:
    struct Shown {
        QString name;
        QIcon icon; // may be null where the icon theme has none
    };
    // `fallbackName` is shown when no desktop entry names `id` (the id itself when empty).
    const Shown& Of(const std::string& id, const std::string& fallbackName);

  private:
    std::map<std::string, Shown> known;
};
