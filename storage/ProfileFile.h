#pragma once

#include <string>
#include <string_view>

#include "Profile.h"

// The on-disk form of one profile: a small XML file written line by line (CR LF between lines,
// tab indentation, no line end after the last line) and read back through the profile's own
// XmlReader. File errors are never reported to the user; the boolean results are for callers
// that want to know.

// The file name (no directory) that a profile named `name` is stored under: `name` + ".xml"
// for every name that can stand as one file name in the directory. A name holding "/" or NUL,
// one starting with "%", or one too long for the file system maps to "%" + its bytes with
// "%", "/", "~" and NUL percent-escaped, shortened with a 64-bit hash of the name when still
// too long. The mapping is fixed, so a profile is always saved to the same file, and no two
// names share a file unless their hashes collide. Identity is the name inside the file, so a
// mapped file is read back under its real name.
std::string ProfileFileName(const std::string& name);

// The complete file content for `profile`.
std::string ProfileFileText(const Profile& profile);

// Writes `profile` to `directoryPrefix` + ProfileFileName(name). The previous file is replaced
// only once the new content is complete and flushed to disk (temporary file in the same
// directory, renamed over it); on any failure the previous file stays and nothing else is
// left behind. False when the file was not replaced.
bool WriteProfileFile(const Profile& profile, const std::string& directoryPrefix);

// Fills a freshly constructed profile from the file at `path` through its reader, then
// releases the reader's parser. A missing, unreadable or non-XML file leaves the profile as
// constructed; a file that breaks off yields every element completed before the break. Only
// regular files are read (never a FIFO or device). False when no document could be read.
bool ReadProfileFile(Profile& profile, const std::string& path);

// The same from the bytes of a file already in memory; `systemId` names it for the parser.
bool ReadProfileData(Profile& profile, std::string_view data, const std::string& systemId = "");
