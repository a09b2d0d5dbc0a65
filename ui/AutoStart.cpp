#include "ui/AutoStart.h"

#include <cerrno>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "storage/PrimaryGroup.h"

namespace {

// An Exec key argument: kept as it is when it holds only characters that need no quoting,
// otherwise quoted with `"`, `` ` ``, `$` and `\` escaped, as the desktop entry format
// asks for an Exec argument. (A value of the desktop file also escapes a backslash once more.)
QString ExecArgument(const QString& argument) {
    bool plain = !argument.isEmpty();
    for (QChar c : argument) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('/') || c == QLatin1Char('.') ||
              c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('+'))) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return argument;
    }
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // The desktop file's own string escaping of the backslash.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

} // namespace

QString AutoStart::EntryPath() {
    // Honours XDG_CONFIG_HOME when it is an absolute path, ~/.config otherwise.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/ratewick.desktop");
}

bool AutoStart::IsEnabled() {
    return QFileInfo::exists(EntryPath());
}

QString AutoStart::Launcher() {
    const QString launcher = qEnvironmentVariable("RATEWICK_LAUNCHER");
    if (!launcher.isEmpty() && QDir::isAbsolutePath(launcher) &&
        !launcher.contains(QLatin1Char('\n')) && QFileInfo(launcher).isExecutable()) {
        return launcher;
    }
    return QStringLiteral("ratewick");
}

QString AutoStart::EntryText(const QString& launcher) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Ratewick\n"
                          "Comment=Counts this computer's traffic from login on, in the tray\n"
                          "Exec=%1 --tray\n"
                          "Icon=ratewick\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(ExecArgument(launcher));
}

bool AutoStart::SetEnabled(bool enabled, QString* error) {
    const QString path = EntryPath();
    if (!enabled) {
        QFile entry(path);
        if (!entry.exists() || entry.remove()) {
            return true;
        }
        if (error != nullptr) {
            *error = QStringLiteral("Could not remove %1: %2").arg(path, entry.errorString());
        }
        return false;
    }
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory)) {
        if (error != nullptr) {
            *error = QStringLiteral("Could not create the folder %1").arg(directory);
        }
        return false;
    }
    QSaveFile entry(path);
    const QByteArray text = EntryText(Launcher()).toUtf8();
    if (entry.open(QIODevice::WriteOnly)) {
        // The user's own group, not the one the program may run with (started through `sg`).
        const gid_t group = PrimaryGroup();
        // Best effort, as for any file the user saves: the entry is written either way.
        if (group != static_cast<gid_t>(-1) && group != ::getegid() &&
            ::fchown(entry.handle(), static_cast<uid_t>(-1), group) != 0) {
            errno = 0;
        }
    }
    if (!entry.isOpen() || entry.write(text) != text.size() || !entry.commit()) {
        if (error != nullptr) {
            *error = QStringLiteral("Could not write %1: %2").arg(path, entry.errorString());
        }
        return false;
    }
    return true;
}
