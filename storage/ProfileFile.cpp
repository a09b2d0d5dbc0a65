/*
 * Supplies what saving and reading profile files share: the text for a system error, the identity
 * that tells one file from another, and a copy of a profile's saved fields that can be written
 * after the lock is released.
 */
#include "storage/ProfileFile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "storage/ProfileFileInternal.h"

std::string SystemErrorText(int error) {
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

namespace ProfileFileInternal {

std::string ErrorText(int error) {
    return SystemErrorText(error);
}

bool IdentityOf(int directoryFd, const char* path, int flags, FileIdentity& identity) {
    // Cleared first, so a failed call leaves no earlier file's identity behind.
    identity = FileIdentity{};
    struct statx extended {};
    if (::statx(directoryFd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME,
                &extended) == 0) {
        identity.device = makedev(extended.stx_dev_major, extended.stx_dev_minor);
        identity.inode = static_cast<ino_t>(extended.stx_ino);
        // Not every file system reports a birth time; the mask tells whether stx_btime was filled
        // in.
        identity.hasBirth = (extended.stx_mask & STATX_BTIME) != 0;
        if (identity.hasBirth) {
            identity.birth.tv_sec = static_cast<time_t>(extended.stx_btime.tv_sec);
            identity.birth.tv_nsec = static_cast<long>(extended.stx_btime.tv_nsec);
        }
        return true;
    }
    // A system (or a sandbox) without statx: device and inode alone.
    if (errno != ENOSYS && errno != EPERM) {
        // Other errors, such as a missing file, are final, and errno still holds the reason for
        // the caller.
        return false;
    }
    struct stat status {};
    if (::fstatat(directoryFd, path, &status, flags) != 0) {
        return false;
    }
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return true;
}

} // namespace ProfileFileInternal

// A new saved field must be added here as well as to ProfileCopy, or it never reaches the file.
// The reader and networkInterfaces are left out on purpose: neither is saved.
ProfileCopy CopyOfProfile(const Profile& profile) {
    ProfileCopy copy;
    copy.name = profile.name;
    copy.ip = profile.ip;
    copy.network = profile.network;
    copy.ipFilters = profile.ipFilters;
    copy.portFilters = profile.portFilters;
    copy.years = profile.years;
    copy.plan = profile.plan;
    return copy;
}
