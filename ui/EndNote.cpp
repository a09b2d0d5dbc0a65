/*
 * Keeps one text in a file between two runs. Remember and Take both get the place from Path, and
 * an empty path makes either give up. Remember creates the directory, then writes; Take reads and
 * deletes, so a note is handed out once.
 */
#include "ui/EndNote.h"

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
// Larger notes are not Ratewick's and are not shown.
constexpr qint64 kMaxNoteBytes = 64 * 1024;
} // namespace

QString EndNote::Path() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty() || !QDir::isAbsolutePath(home)) {
            return {};
        }
        state = home + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/ratewick/unshown-end-message.txt");
}

bool EndNote::Remember(const QString& text) {
    const QString path = Path();
    const QString directory = QFileInfo(path).absolutePath();
    // Each step runs only if the one before it succeeded.
    bool kept = !path.isEmpty() && QDir().mkpath(directory);
    if (kept) {
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QSaveFile file(path);
        kept = file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0 && file.commit();
    }
    if (!kept) {
        std::fprintf(stderr, "ratewick: could not keep the message for the next start in %s\n",
                     qPrintable(path));
    }
    return kept;
}

QString EndNote::Take() {
    const QString path = Path();
    if (path.isEmpty()) {
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The extra byte tells a note of exactly 65536 bytes from a longer one.
    const QByteArray bytes = file.read(kMaxNoteBytes + 1);
    file.close();
    // Removed before the size check, so an oversized file goes too.
    QFile::remove(path);
    if (bytes.size() > kMaxNoteBytes) {
        return {};
    }
    return QString::fromUtf8(bytes);
}
