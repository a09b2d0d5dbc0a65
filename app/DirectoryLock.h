#pragma once

#include <string>

// An exclusive lock on a profiles directory, held by one process at a time and released by the
// kernel when the holder ends in any way (flock on an open file description), so a crash never
// leaves a stale lock. The lock is taken on a file of mode 0600 in the user's runtime directory
// (used only when it is the user's alone, else a private folder in /tmp), named after the
// directory, so no other user can take it and keep the user's Ratewick from starting. Only where
// no such folder can be had is it taken on the directory itself, which anyone who may read the
// directory can lock too.
class DirectoryLock final {
  public:
    // `directory` as the program uses it ("profiles/"); nothing is taken yet.
    explicit DirectoryLock(std::string directory);
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

    enum class Result { Taken, HeldElsewhere, Unavailable };
    // Taken: this object holds the lock until it is destroyed. HeldElsewhere: another process
    // (or another DirectoryLock) holds it. Unavailable: no lock could be made (no runtime
    // directory, or a file error); the caller runs without one.
    Result TryLock();

    // A short text that names the directory wherever it is reached from: its device and inode
    // when it exists, else a hash of its absolute path. The same for every process.
    std::string Key() const;
    // Where instances of this directory meet: the runtime directory ($XDG_RUNTIME_DIR) when it
    // is a directory owned by this user with no rights for group or others; otherwise the
    // user's own /tmp/ratewick-UID (made 0700, refused when it is a link or not the user's
    // alone); empty when neither can be had.
    static std::string RuntimeDirectory();
    // The directory as given.
    const std::string& Directory() const { return directory; }

  private:
    // Whether `path` is a directory owned by this process's user that nobody else may enter.
    static bool IsPrivateDirectory(const std::string& path, bool followLink);

    std::string directory;
    int fd = -1; // the locked descriptor, owned
};
