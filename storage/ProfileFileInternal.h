#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/FileIdentity.h"

// Helpers that the profile file's writer and reader share. Not part of the storage library's
// interface: only the ProfileFile*.cpp files include this header.
namespace ProfileFileInternal {

// strtod-style decimal number: leading blanks, optional sign, digits with an optional point
// and fraction (at least one digit), an optional exponent (e or E, optional sign, digits) up
// to the first other character; 0 when there is no number. Unlike strtod it takes neither
// "inf", "nan" nor hexadecimal, and it ignores the process locale (a GUI process runs under
// the user's locale, whose decimal point may be a comma).
double ReadCount(std::string_view text);

// Exactly the decimal digits of a number 0..2^64-1 (no blanks, sign or other character);
// false otherwise, and on overflow.
bool ReadUnsigned(std::string_view text, std::uint64_t& value);

// Six significant digits, "%g" style, with an exponent of at least three digits; independent
// of the process locale.
std::string FormatCount(double value);

// A count that gets a day line: greater than zero, finite and normal. Six significant digits of
// such a count read back to a double that gives the same six digits again, so a count that
// is written reads back to one value for good. Infinity (once written "inf", read back as 0)
// and subnormal values (too few bits for six digits; far below one byte) get no line.
bool IsWritableCount(double count);

// SystemErrorText under the name the writer and the reader use.
std::string ErrorText(int error);

// The identity of `path` relative to `directoryFd`, statx-style `flags` (AT_EMPTY_PATH with an
// empty path: the file open as `directoryFd`, an O_PATH descriptor included;
// AT_SYMLINK_NOFOLLOW: a link itself). False, errno set, when the system cannot tell.
bool IdentityOf(int directoryFd, const char* path, int flags, FileIdentity& identity);

} // namespace ProfileFileInternal
