#pragma once

#include <vector>

#include <QString>

#include "storage/ProfileLoadProblem.h"
#include "storage/ProfileSaveFailure.h"

// The texts of the "Error" boxes that tell the user about profile files the load could not
// read and saves that failed: each names the file (as an absolute path), the reason and what
// to do. Empty when there is nothing to tell.
class StorageMessages final {
  public:
    static QString LoadProblems(const std::vector<ProfileLoadProblem>& problems);
    // The advice fits the causes: disk space, permissions, a read-only file system, a name
    // that cannot be saved.
    static QString SaveFailures(const std::vector<ProfileSaveFailure>& failures);
    // A profiles folder that can be listed but not written into (`reason`: the system's text).
    static QString UnwritableFolder(const std::string& directory, const std::string& reason);
    // Save failures of the end of an earlier run (SaveFailures' text), told at the next start.
    static QString FailuresOfTheLastEnd(const QString& text);
};
