/*
 * Loads and stores the display, window and login settings through QSettings in INI format. Reading
 * starts from a default KeptSettings and replaces a field when its key holds an acceptable value.
 * Writing opens the same path, changes the keys in memory and then syncs them to disk. Both
 * directions share `readFailed`: a read that met an unusable file sets it, and the next write then
 * moves that file aside first. Read therefore has to run before Write on the same object for an
 * unusable file to be kept.
 */
#include "ui/SettingsFile.h"

#include <algorithm>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>

#include "ui/DisplaySettings.h"

namespace {

Q_LOGGING_CATEGORY(lcSettings, "ratewick.settings", QtWarningMsg)

constexpr const auto& kRateDivisors = DisplaySettings::kRateDivisors;
constexpr std::uint32_t kGraphStep = DisplaySettings::kGraphStep;
constexpr std::uint32_t kGraphHistoryMax = DisplaySettings::kGraphHistoryMax;

// The part before the slash becomes the INI section, so this value is stored as bytesPerUnit under
// [display]. Read and Write share these keys; after a renaming, values in existing files are no
// longer found and their defaults apply.
const QString kRateDivisorKey = QStringLiteral("display/bytesPerUnit");
const QString kGraphHistoryKey = QStringLiteral("display/graphSamples");
const QString kPlaceXKey = QStringLiteral("window/x");
const QString kPlaceYKey = QStringLiteral("window/y");
const QString kInTrayKey = QStringLiteral("window/inTray");
const QString kProfileKey = QStringLiteral("window/profile");
const QString kOfferedKey = QStringLiteral("login/startOffered");

// The phrases complete the sentence "was not used because ..." in Read's warning, so they start in
// lower case and have no full stop.
const char* StatusText(QSettings::Status status) {
    switch (status) {
    case QSettings::NoError:
        return "no error";
    case QSettings::AccessError:
        return "it cannot be read";
    case QSettings::FormatError:
        return "it is not an INI file";
    }
    return "unknown error";
}

// An unsigned value of `key`, when present and a number at all.
std::optional<std::uint32_t> ReadUnsigned(const QSettings& settings, const QString& key) {
    if (!settings.contains(key)) {
        return std::nullopt;
    }
    bool ok = false;
    // Going through text makes the number check strict: "-1", "10k" and an empty value all clear
    // `ok`, and the caller then keeps its default. Blanks around the digits are allowed.
    const uint value = settings.value(key).toString().trimmed().toUInt(&ok);
    if (!ok) {
        qCWarning(lcSettings) << "settings: ignoring" << key << "=" << settings.value(key) << "in"
                              << settings.fileName() << "(not a whole number)";
        return std::nullopt;
    }
    return std::uint32_t(value);
}

// Signed counterpart of ReadUnsigned for window coordinates, where a negative value is valid.
std::optional<int> ReadInteger(const QSettings& settings, const QString& key) {
    if (!settings.contains(key)) {
        return std::nullopt;
    }
    bool ok = false;
    const int value = settings.value(key).toString().trimmed().toInt(&ok);
    if (!ok) {
        qCWarning(lcSettings) << "settings: ignoring" << key << "=" << settings.value(key) << "in"
                              << settings.fileName() << "(not a whole number)";
        return std::nullopt;
    }
    return value;
}

} // namespace

SettingsFile::SettingsFile(QString settingsPath) : path(std::move(settingsPath)) {}

QString SettingsFile::DefaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is invalid and ignored, as the base directory rules say.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty() || !QDir::isAbsolutePath(home)) {
            // The empty path makes Read return defaults and Write succeed without touching the
            // disk.
            return {};
        }
        base = home + QStringLiteral("/.config");
    }
    // cleanPath removes the doubled slash that a base with a trailing one gives: "/cfg/" becomes
    // "/cfg/ratewick/ratewick.conf".
    return QDir::cleanPath(base + QStringLiteral("/ratewick/ratewick.conf"));
}

KeptSettings SettingsFile::Read() {
    KeptSettings kept;
    // Cleared first, so that an earlier failure does not have a file that is now readable, or
    // gone, set aside by the next Write.
    readFailed = false;
    if (path.isEmpty()) {
        return kept;
    }
    const QFileInfo info(path);
    // A missing file is the normal first start: no warning and no `readFailed`. exists() follows
    // links, so a link without a target also ends here, and Write deals with it.
    if (!info.exists()) {
        return kept;
    }
    if (!info.isFile() || !info.isReadable()) {
        qCWarning(lcSettings) << "settings:" << path
                              << "is not a readable file; the defaults are used";
        readFailed = true;
        return kept;
    }
    // The settings are a few lines; the reader would hold a file of any size in memory whole.
    if (info.size() > kMaxFileBytes) {
        qCWarning(lcSettings) << "settings:" << path << "is larger than" << kMaxFileBytes
                              << "bytes, so it is no settings file of Ratewick's; the defaults "
                                 "are used";
        readFailed = true;
        return kept;
    }
    const QSettings settings(path, QSettings::IniFormat);
    // The constructor has already parsed the file, so a syntax error shows here, before a value is
    // taken from it.
    if (settings.status() != QSettings::NoError) {
        qCWarning(lcSettings) << "settings:" << path << "was not used because"
                              << StatusText(settings.status()) << "; the defaults are used";
        readFailed = true;
        return kept;
    }

    if (const auto divisor = ReadUnsigned(settings, kRateDivisorKey)) {
        if (std::find(kRateDivisors.begin(), kRateDivisors.end(), *divisor) !=
            kRateDivisors.end()) {
            kept.rateDivisor = *divisor;
        } else {
            qCWarning(lcSettings) << "settings: ignoring" << kRateDivisorKey << "=" << *divisor
                                  << "(1, 1000, 1000000 or 1000000000)";
        }
    }
    if (const auto history = ReadUnsigned(settings, kGraphHistoryKey)) {
        // Values are refused, not rounded or clamped: with the step of 10, 25 leaves a remainder
        // of 5 and the default stays. 0 passes both tests and is a valid history.
        if (*history <= kGraphHistoryMax && *history % kGraphStep == 0) {
            kept.graphHistory = *history;
        } else {
            qCWarning(lcSettings) << "settings: ignoring" << kGraphHistoryKey << "=" << *history
                                  << "(0 to 60 in steps of 10)";
        }
    }
    const auto x = ReadInteger(settings, kPlaceXKey);
    const auto y = ReadInteger(settings, kPlaceYKey);
    // A place needs both coordinates. When one is missing or not a number, the other is dropped
    // too, and `place` keeps its default.
    if (x && y) {
        kept.place = QPoint(*x, *y);
    }
    if (settings.contains(kInTrayKey)) {
        const QString text = settings.value(kInTrayKey).toString().trimmed();
        // The comparison is case-sensitive, so "True" or "1" leaves the default and logs a
        // warning.
        if (text == QLatin1String("true") || text == QLatin1String("false")) {
            kept.inTray = text == QLatin1String("true");
        } else {
            qCWarning(lcSettings) << "settings: ignoring" << kInTrayKey << "=" << text
                                  << "(true or false)";
        }
    }
    // A name that matches no profile any more selects the first, as a missing one does.
    kept.selectedProfile = settings.value(kProfileKey).toString().toStdString();
    // Anything but "true" asks again: once more is better than never.
    kept.startAtLoginOffered =
        settings.value(kOfferedKey).toString().trimmed() == QLatin1String("true");
    return kept;
}

bool SettingsFile::SetBrokenFileAside() {
    const QString aside = path + QStringLiteral(".broken");
    QFileInfo asideInfo(aside);
    // exists() follows links and is false for a link whose target is gone, yet such a link still
    // occupies the name. The second test catches it.
    if (asideInfo.exists() || asideInfo.isSymLink()) {
        // isDir() follows links as well. A link to a folder must be removed as a link, since a
        // recursive removal would go for the contents of the folder it points to.
        const bool removed = asideInfo.isDir() && !asideInfo.isSymLink()
                                 ? QDir(aside).removeRecursively()
                                 : QFile::remove(aside);
        if (!removed) {
            qCWarning(lcSettings) << "settings: cannot remove" << aside << "to keep the unusable"
                                  << path << "there; nothing written";
            return false;
        }
    }
    // QFile::rename does not overwrite, which is why the older copy had to be removed first.
    if (!QFile::rename(path, aside)) {
        qCWarning(lcSettings) << "settings: cannot rename the unusable" << path << "to" << aside
                              << "; nothing written";
        return false;
    }
    qCWarning(lcSettings) << "settings: the unusable" << path << "was kept as" << aside;
    return true;
}

bool SettingsFile::Write(const KeptSettings& kept) {
    if (path.isEmpty()) {
        return true;
    }
    // The user's unusable file is moved away before QSettings opens the path. If the move fails,
    // the flag stays set and the next Write tries again. If nothing is at the path any more, there
    // is nothing to keep and writing goes on.
    if (readFailed) {
        const QFileInfo info(path);
        if ((info.exists() || info.isSymLink()) && !SetBrokenFileAside()) {
            return false;
        }
        // Without this reset the next Write would set aside the good file that this one is about
        // to create.
        readFailed = false;
    }
    // A link whose target is missing would have the write create a file wherever it points.
    if (const QFileInfo info(path); info.isSymLink() && !info.exists()) {
        qCWarning(lcSettings) << "settings:" << path << "is a link to" << info.symLinkTarget()
                              << ", which does not exist; nothing written";
        return false;
    }
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder already exists, so this is no special case for the
    // first write.
    if (!QDir().mkpath(folder)) {
        qCWarning(lcSettings) << "settings: cannot create the folder" << folder;
        return false;
    }
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(kRateDivisorKey, kept.rateDivisor);
    settings.setValue(kGraphHistoryKey, kept.graphHistory);
    if (kept.place) {
        settings.setValue(kPlaceXKey, kept.place->x());
        settings.setValue(kPlaceYKey, kept.place->y());
    } else {
        // QSettings has loaded the old file, and keys that are not touched stay in it. Without the
        // removal, an earlier place would come back at the next Read.
        settings.remove(kPlaceXKey);
        settings.remove(kPlaceYKey);
    }
    settings.setValue(kInTrayKey, kept.inTray ? QStringLiteral("true") : QStringLiteral("false"));
    if (kept.selectedProfile.empty()) {
        settings.remove(kProfileKey);
    } else {
        settings.setValue(kProfileKey, QString::fromStdString(kept.selectedProfile));
    }
    if (kept.startAtLoginOffered) {
        settings.setValue(kOfferedKey, QStringLiteral("true"));
    } else {
        // Read takes a missing key as false, so removing it stores "not offered".
        settings.remove(kOfferedKey);
    }
    // Until here the values are only changed in memory. The status is meaningful after the sync,
    // because that is when a write error turns up.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        qCWarning(lcSettings) << "settings: cannot write" << path << "("
                              << StatusText(settings.status()) << ")";
        return false;
    }
    return true;
}
