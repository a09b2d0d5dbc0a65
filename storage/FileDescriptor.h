#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Owns one POSIX descriptor.
class FileDescriptor final {
  public:
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    // Closes now; false when the close reported an error (data may not have reached the disk).
    // True when there is nothing to close.
    bool Close();
    // Closes the one held, if any, and takes `descriptor`.
    void Reset(int descriptor);
    // Gives the one held up to the caller, who then closes it; -1 when none is held.
    int Release();

    // Writes all of `bytes`, going on after interruptions; false (errno set) on an error.
    bool WriteAll(std::string_view bytes) const;
    // Appends what is left to read to `into`, going on after interruptions. False (errno set)
    // on a read error, and with errno EFBIG as soon as `into` would hold more than `maxBytes`.
    bool ReadAll(std::string& into, std::size_t maxBytes) const;

  private:
    int fd = -1;
};
