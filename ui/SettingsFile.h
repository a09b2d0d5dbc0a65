#pragma once

#include <QString>

#include "ui/KeptSettings.h"

// The INI file that holds KeptSettings (`ratewick.conf` under the user's configuration folder).
// Nothing here is fatal: what cannot be read gives the default and a warning on the
// "ratewick.settings" logging category, what cannot be written a warning; counting never
// depends on it.
//
// A file that exists but cannot be read as settings (broken INI, no read permission, a folder
// in its place) is never overwritten: before the first write it is renamed to
// `ratewick.conf.broken` (replacing an older one), and when even that fails nothing is written
// this run.
class SettingsFile final {
  public:
    // `path` is absolute; an empty path keeps nothing (Read gives the defaults, Write does
    // nothing and succeeds).
    explicit SettingsFile(QString path = {});

    // ${XDG_CONFIG_HOME}/ratewick/ratewick.conf when XDG_CONFIG_HOME is an absolute path, else
    // ~/.config/ratewick/ratewick.conf; empty when there is no home folder either.
    static QString DefaultPath();

    const QString& Path() const { return path; }
    // Whole-file result plus per-value checks: a value out of range falls back to its default
    // alone, the other values still count.
    KeptSettings Read();
    // Writes all values atomically (a temporary file renamed over the old one). False when the
    // file could not be written; the reason has gone to the log.
    bool Write(const KeptSettings& settings);

    // A file larger than this is not read (it is set aside as an unusable one).
    static constexpr qint64 kMaxFileBytes = 64 * 1024;

  private:
    // Moves an unreadable file out of the way before it is replaced; false when it stays.
    bool SetBrokenFileAside();

    QString path;
    // The last Read found a file it could not use.
    bool readFailed = false;
};
