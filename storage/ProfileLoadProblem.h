#pragma once

#include <string>

// A file, or the profiles directory itself, that a load could not read. The store never writes
// over it; the user is told so that they can repair or move it.
struct ProfileLoadProblem final {
    std::string path;       // directory prefix and file name; the prefix alone for the directory
    bool directory = false; // the directory could not be listed: nothing in it is written
    std::string reason;
};
