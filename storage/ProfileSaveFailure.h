#pragma once

#include <string>

// One profile file that a save could not write. The previous file, if any, is kept as it was.
struct ProfileSaveFailure final {
    std::string path;   // directory prefix and file name, as the store was given them
    std::string reason; // the system's text for the error, or why the profile was not written
    // The errno behind `reason` (EILSEQ for a profile whose texts cannot be saved), which
    // decides the advice the user is given.
    int error = 0;
};
