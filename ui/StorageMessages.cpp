/*
 * Turns lists of load problems and save failures into the finished texts of message boxes. The
 * functions keep no state: each builds its text from its arguments, with singular or plural
 * wording and, for saves, advice picked by the errno values. SaveFailures' result can be passed on
 * to FailuresOfTheLastEnd, which puts a sentence before it. Paths go through Absolute first, so
 * the user can find a file whatever the working directory was.
 */
#include "ui/StorageMessages.h"

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFileInfo>

namespace {

// A relative path is completed from the current working directory: "profiles" under "/data" gives
// "/data/profiles". Links are not resolved.
QString Absolute(const std::string& path, bool directory) {
    const QString text = QString::fromStdString(path);
    return directory ? QDir(text).absolutePath() : QFileInfo(text).absoluteFilePath();
}

QString Reason(const std::string& reason) {
    return QString::fromStdString(reason);
}

} // namespace

// Folder problems become paragraphs at once, while file problems are collected and told together
// in one closing paragraph. With no problems, the join of no parts gives an empty string.
QString StorageMessages::LoadProblems(const std::vector<ProfileLoadProblem>& problems) {
    QStringList parts;
    // Points into `problems`, so these pointers hold just for the duration of the call.
    std::vector<const ProfileLoadProblem*> files;
    for (const ProfileLoadProblem& problem : problems) {
        if (problem.directory) {
            parts << QStringLiteral("Ratewick could not list the profiles folder\n%1\n(%2).\n"
                                    "No profile is loaded from it and nothing is saved into "
                                    "it, so the counts of this run will not be kept. Give "
                                    "yourself read permission on the folder, then start "
                                    "Ratewick again.")
                         .arg(Absolute(problem.path, true), Reason(problem.reason));
        } else {
            files.push_back(&problem);
        }
    }
    if (files.size() == 1) {
        parts << QStringLiteral("Ratewick could not read the profile file\n%1\n(%2).\n"
                                "The file is left as it is and its profile is not loaded. "
                                "Repair the file or move it out of the profiles folder, then "
                                "start Ratewick again.")
                     .arg(Absolute(files[0]->path, false), Reason(files[0]->reason));
    } else if (files.size() > 1) {
        QString list;
        for (const ProfileLoadProblem* file : files) {
            // Each entry ends with its own line break, which is why the text below continues
            // directly after %1.
            list +=
                QStringLiteral("%1 (%2)\n").arg(Absolute(file->path, false), Reason(file->reason));
        }
        parts << QStringLiteral("Ratewick could not read these profile files:\n%1"
                                "The files are left as they are and their profiles are not "
                                "loaded. Repair each file or move it out of the profiles "
                                "folder, then start Ratewick again.")
                     .arg(list);
    }
    return parts.join(QStringLiteral("\n\n"));
}

QString StorageMessages::SaveFailures(const std::vector<ProfileSaveFailure>& failures) {
    if (failures.empty()) {
        return {};
    }
    QString list;
    for (const ProfileSaveFailure& failure : failures) {
        list +=
            QStringLiteral("%1 (%2)\n").arg(Absolute(failure.path, false), Reason(failure.reason));
    }
    // True when at least one failure has one of the given errno values. Ten files that failed on a
    // full disk thus give one piece of advice, not ten.
    const auto any = [&failures](std::initializer_list<int> errors) {
        return std::any_of(failures.begin(), failures.end(), [&](const ProfileSaveFailure& f) {
            return std::find(errors.begin(), errors.end(), f.error) != errors.end();
        });
    };
    // Different causes add up in this fixed order: ENOSPC on one file and EACCES on another give
    // the disk space sentence, then the permission sentence. An errno not listed below adds none.
    QStringList advice;
    if (any({ENOSPC, EDQUOT})) {
        advice << QStringLiteral("Free some disk space.");
    }
    if (any({EROFS})) {
        advice << QStringLiteral("The profiles folder is on a read-only file system: make it "
                                 "writable again, or move the profiles to a disk that is.");
    }
    if (any({EACCES, EPERM})) {
        advice << QStringLiteral("Give yourself write permission on the file and the profiles "
                                 "folder.");
    }
    if (any({EILSEQ})) {
        advice << QStringLiteral("Rename the profile on the Profiles tab of the options.");
    }
    // All four texts go into a single arg call, which replaces the markers in one pass. With
    // chained calls, a file name containing "%3" would be taken for a marker. Without advice %4
    // becomes empty, so no stray blank ends the text.
    return QStringLiteral("Ratewick could not save %1:\n%2"
                          "The previous %3 kept, but the counts since the last save are not "
                          "stored. Ratewick tries again at every save.%4")
        .arg(failures.size() == 1 ? QStringLiteral("the profile file")
                                  : QStringLiteral("these profile files"),
             list, failures.size() == 1 ? QStringLiteral("file is") : QStringLiteral("files are"),
             advice.isEmpty() ? QString() : QStringLiteral(" ") + advice.join(QStringLiteral(" ")));
}

// Has no empty case: it returns a text for whatever it is given, so the folder has to be tested
// before the call.
QString StorageMessages::UnwritableFolder(const std::string& directory, const std::string& reason) {
    return QStringLiteral("Ratewick cannot write into the profiles folder\n%1\n(%2).\n"
                          "Counting goes on, but no profile can be saved until you give "
                          "yourself write permission on the folder (or make its file system "
                          "writable).")
        .arg(Absolute(directory, true), Reason(reason));
}

// The sentence is added even to an empty `text`, so whether there were failures has to be decided
// by the caller.
QString StorageMessages::FailuresOfTheLastEnd(const QString& text) {
    return QStringLiteral("When Ratewick last ended, its final save failed.\n\n") + text;
}
