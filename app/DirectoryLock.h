#pragma once

#include <string>

// An exclusive lock on a profiles directory, held by one process at a time and released by the
// kernel when the holder ends in any way (flock on an open file description), so a crash never
// leaves a stale lock. The lock is taken on a file of mode 0600 in the user's runtime directory
// (itself the user's alone), named after the directory, so no other user can take it and keep
// the user's Ratewick from starting. Only where there is no runtime directory is it taken on the
// directory itself, which anyone who may read the directory can lock too.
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
    // Where instances of this directory meet: the runtime directory ($XDG_RUNTIME_DIR), or
    // empty when there is none.
    static std::string RuntimeDirectory();
    // The directory as given.
    const std::string& Directory() const { return directory; }

  private:
    std::string directory;
    int fd = -1; // the locked descriptor, owned
};
