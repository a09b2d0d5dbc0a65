#include "FileDescriptor.h"

#include <unistd.h>

namespace ProfileFileInternal {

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

bool FileDescriptor::Close() {
    const int result = ::close(fd);
    fd = -1;
    return result == 0;
}

} // namespace ProfileFileInternal
