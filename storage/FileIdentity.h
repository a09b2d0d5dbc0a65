#pragma once

#include <ctime>

#include <sys/types.h>

// One file as the system tells files apart, whatever names lead to it: its device and inode
// number, and its birth time where the file system keeps one (an inode number freed by a
// removal may be given to a later file; that file's birth time differs). A name, or a symbolic
// link, can be re-pointed at another file; this cannot.
struct FileIdentity final {
    dev_t device = 0;
    ino_t inode = 0;
    bool hasBirth = false; // false when the file system does not record one
    timespec birth{};
};

// The same file: device and inode agree, and so do the birth times when both are known.
inline bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode &&
           (!a.hasBirth || !b.hasBirth ||
            (a.birth.tv_sec == b.birth.tv_sec && a.birth.tv_nsec == b.birth.tv_nsec));
}
