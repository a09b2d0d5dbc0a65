#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "storage/ProfileCopy.h"

// The profiles of a profiles directory as the program would load them, read without writing,
// creating or removing anything and without the instance lock: a report may run beside a
// Ratewick that is saving (each save replaces a file whole, by rename, so a file is read
// either as it was or as it is).
struct ReportProfiles final {
    std::vector<ProfileCopy> profiles; // in load order; duplicate names made unique as on load
    // One line per file (or the directory) that could not be read: its path and why.
    std::vector<std::string> problems;
    // False when the directory does not exist or could not be listed.
    bool listed = false;
    // When the newest of the files read was written (Unix time): every save of a running
    // Ratewick writes every profile, so this is its last save. None when no file was read.
    std::optional<std::time_t> lastSaved;

    static ReportProfiles Read(const std::string& directory);
};
