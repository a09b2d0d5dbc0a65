#pragma once

namespace ProfileFileInternal {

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
    bool Close();
    // Closes the one held, if any, and takes `descriptor`.
    void Reset(int descriptor);

  private:
    int fd = -1;
};

} // namespace ProfileFileInternal
