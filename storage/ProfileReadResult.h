#pragma once

#include <string>

// What reading one profile file gave. A file counts as read when its profile's name was read
// completely; the rest of its elements may still have been cut short by a break in the file
// (every element completed before the break is kept). A file that was not read must never be
// written over: the user's history may be in it.
struct ProfileReadResult final {
    // The name element was read to its end, with nothing refused in it.
    bool read = false;
    // Why the file was not read, for the user ("larger than 8 MB", "Permission denied", ...);
    // empty when it was read.
    std::string problem;
};
