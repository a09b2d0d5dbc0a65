/*
 * Wraps the raw POSIX calls around one held descriptor, with -1 meaning none; closing early and
 * giving the descriptor up both leave -1 behind, which keeps the destructor from closing a number
 * twice.
 */
#include "storage/FileDescriptor.h"

#include <cerrno>

#include <unistd.h>

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) {
        ::close(fd);
    }
}

void FileDescriptor::Reset(int descriptor) {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = descriptor;
}

int FileDescriptor::Release() {
    const int held = fd;
    fd = -1;
    return held;
}

bool FileDescriptor::Close() {
    if (fd < 0) {
        return true;
    }
    const int result = ::close(fd);
    // Cleared even when close failed: Linux has released the number by then, and a second close
    // could hit a file opened since.
    fd = -1;
    return result == 0;
}

bool FileDescriptor::WriteAll(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool FileDescriptor::ReadAll(std::string& into, std::size_t maxBytes) const {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        // Counts what `into` held on entry too. With a limit of 100000, reads of 65536 and 40000
        // bytes fail at the second, leaving the first 65536 in `into`.
        if (into.size() + static_cast<std::size_t>(got) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(got));
    }
}
