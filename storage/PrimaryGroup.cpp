/*
 * Finds the real user's group in the password database; an entry too large for the 4096-byte
 * buffer gives -1.
 */
#include "storage/PrimaryGroup.h"

#include <array>

#include <pwd.h>
#include <unistd.h>

gid_t PrimaryGroup() {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return static_cast<gid_t>(-1);
    }
    return entry.pw_gid;
}
