#include "StorageMessages.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString Absolute(const std::string& path, bool directory) {
    const QString text = QString::fromStdString(path);
    return directory ? QDir(text).absolutePath() : QFileInfo(text).absoluteFilePath();
}

QString Reason(const std::string& reason) {
    return QString::fromStdString(reason);
}

} // namespace

QString StorageMessages::LoadProblems(const std::vector<ProfileLoadProblem>& problems) {
    QStringList parts;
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
    return QStringLiteral("Ratewick could not save %1:\n%2"
                          "The previous %3 kept, but the counts since the last save are not "
                          "stored. Ratewick tries again at every save; free disk space or "
                          "correct the permissions.")
        .arg(failures.size() == 1 ? QStringLiteral("the profile file")
                                  : QStringLiteral("these profile files"),
             list, failures.size() == 1 ? QStringLiteral("file is") : QStringLiteral("files are"));
}
