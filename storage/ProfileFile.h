#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "storage/FileIdentity.h"
#include "storage/Profile.h"
#include "storage/ProfileCopy.h"
#include "storage/ProfileReadResult.h"

// The on-disk form of one profile: a small XML file written line by line (CR LF between lines,
// tab indentation, no line end after the last line) and read back through the profile's own
// XmlReader.

// Files larger than this are never read (a century of daily totals is under 4 MB): the file is
// left as it is and reported as not read.
constexpr std::size_t kMaxProfileFileBytes = 8 * 1024 * 1024;

// The system's text for an error number (thread-safe).
std::string SystemErrorText(int error);

// The file name (no directory) that a profile named `name` is stored under: `name` + ".xml"
// for every name that can stand as one file name in the directory. A name holding "/" or NUL,
// one starting with "%", or one too long for the file system maps to "%" + its bytes with
// "%", "/", "~" and NUL percent-escaped, shortened with a 64-bit hash of the name when still
// too long. The mapping is fixed, so a profile is always saved to the same file, and no two
// names share a file unless their hashes collide. Identity is the name inside the file, so a
// mapped file is read back under its real name.
std::string ProfileFileName(const std::string& name);

// The `index`-th (1, 2, ...) stand-in file name for a profile whose own file must not be
// written over: "%" + the escaped name + "~" + index + ".xml", shortened like ProfileFileName.
// No name maps to such a file name, so a stand-in never takes another profile's file.
std::string StandInFileName(const std::string& name, unsigned index);

// The saved part of `profile`.
ProfileCopy CopyOfProfile(const Profile& profile);

// The complete file content for `profile`. Carriage return, line feed and tab in texts are
// written as character references so that the reader's line-end handling cannot change them.
std::string ProfileFileText(const Profile& profile);
std::string ProfileFileText(const ProfileCopy& profile);

// Writes `profile` to `directoryPrefix` + ProfileFileName(name). False when the file was not
// replaced.
bool WriteProfileFile(const Profile& profile, const std::string& directoryPrefix);

// Writes `profile` to `directoryPrefix` + `fileName`. The previous file is replaced only once
// the new content is complete and flushed to disk (temporary file in the same directory,
// renamed over it); on any failure the previous file stays and nothing else is left behind.
// A rewrite keeps the file's mode and, where permitted, its owner; a symbolic link is written
// through only by the overloads below (its final target is replaced atomically, the link
// stays), and here fails the write. A file that has no write
// permission (for anyone, or for this process) is not replaced. A profile whose texts cannot
// be saved (Profile::IsSaveableText) is not written. False, with `reason` set, when the file was
// not replaced.
bool WriteProfileFile(const ProfileCopy& profile, const std::string& directoryPrefix,
                      const std::string& fileName, std::string& reason);
// The same, with the errno of the failure in `error` (EILSEQ for texts that cannot be saved,
// EFBIG for a file the reader would refuse, ENOTSUP for a target that is not a regular file).
// A symbolic link at the file's place is written through only when its chain ends at
// `readFile`, the very file (device and inode, ProfileReadResult::file) read as this profile's:
// the chain is walked without the system following any link (each component opened with
// O_NOFOLLOW from the directory before it), the file at its end is checked on the descriptor
// that walk opened, and it is replaced by a rename in the directory that walk opened, after a
// last look there that its name still holds that file. A chain that ends elsewhere, dangles or
// is re-pointed before the rename fails the save and changes nothing: a save never creates a
// file outside the directory, and never replaces a file it did not read as this profile's
// through a link. On success `written` (when given) tells the file now in the target's place,
// for the next save (all zero, matching no file, when the system could not tell). The
// overloads above never write through a link.
bool WriteProfileFile(const ProfileCopy& profile, const std::string& directoryPrefix,
                      const std::string& fileName, std::string& reason, int& error,
                      const FileIdentity* readFile, FileIdentity* written = nullptr);
// The same in the directory open as `directoryFd` (AT_FDCWD: `directoryPrefix` names it): the
// profile's own file and its temporary file are made, replaced and removed relative to that
// descriptor, so that saves go to the directory that was opened, whatever its path names later.
bool WriteProfileFileAt(const ProfileCopy& profile, int directoryFd,
                        const std::string& directoryPrefix, const std::string& fileName,
                        std::string& reason, int& error, const FileIdentity* readFile,
                        FileIdentity* written = nullptr);

// Fills a freshly constructed profile from the file at `path` through its reader, then
// releases the reader's parser. A missing, unreadable, oversized or non-XML file leaves the
// profile as constructed; a file that breaks off yields every element completed before the
// break. Only regular files are read (never a FIFO or device). A name or address that could not
// be saved again (control characters, which XML 1.1 allows as character references) is not
// taken; a file whose name is left out this way counts as not read, though the rest of its
// content is still taken. False when no document could be read; `result` tells whether the
// profile's name was read (see ProfileReadResult).
bool ReadProfileFile(Profile& profile, const std::string& path);
bool ReadProfileFile(Profile& profile, const std::string& path, ProfileReadResult& result);
// The same for `fileName` in the directory open as `directoryFd`; `path` names it in texts.
bool ReadProfileFileAt(Profile& profile, int directoryFd, const std::string& fileName,
                       const std::string& path, ProfileReadResult& result);

// The same from the bytes of a file already in memory; `systemId` names it for the parser.
bool ReadProfileData(Profile& profile, std::string_view data, const std::string& systemId = "");
bool ReadProfileData(Profile& profile, std::string_view data, const std::string& systemId,
                     ProfileReadResult& result);
