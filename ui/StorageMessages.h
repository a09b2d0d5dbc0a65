#pragma once

#include <vector>

#include <QString>

#include "ProfileLoadProblem.h"
#include "ProfileSaveFailure.h"

// The texts of the "Error" boxes that tell the user about profile files the load could not
// read and saves that failed: each names the file (as an absolute path), the reason and what
// to do. Empty when there is nothing to tell.
class StorageMessages final {
  public:
    static QString LoadProblems(const std::vector<ProfileLoadProblem>& problems);
    static QString SaveFailures(const std::vector<ProfileSaveFailure>& failures);
};
