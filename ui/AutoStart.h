#pragma once

#include <QString>

// Start at login through the desktop's XDG autostart directory: an entry
// ${XDG_CONFIG_HOME:-~/.config}/autostart/ratewick.desktop that starts the launcher with
// --tray. Whether Ratewick starts at login is the entry's presence; nothing else is stored.
class AutoStart final {
  public:
    // Where the entry lives for this user.
    static QString EntryPath();
    static bool IsEnabled();
    // Writes the entry whole (a temporary file renamed over it) or removes it. False, with a
    // text for the user in `error`, when that fails; nothing is changed then.
    static bool SetEnabled(bool enabled, QString* error);
    // The entry's text for a launcher at `launcher` (an absolute path, or a command name
    // looked up in PATH).
    static QString EntryText(const QString& launcher);
    // The launcher to start: the one that started this process (it says so in
    // RATEWICK_LAUNCHER), else "ratewick" from PATH.
    static QString Launcher();
};
