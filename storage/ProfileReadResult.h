#pragma once

#include <ctime>
#include <string>

#include <sys/types.h>

#include "storage/FileIdentity.h"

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
    // The file that was read, as the descriptor it was read through tells (at the end of any
    // symbolic links): which file it is, and its size and modification time once read. A save
    // writes through a link only to this very file. All zero when no file was opened.
    FileIdentity file;
    off_t size = 0;
    timespec modified{};
};
