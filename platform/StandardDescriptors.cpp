#include "platform/StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool EnsureStandardDescriptors() {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // Not close-on-exec: the programs this process starts inherit it as theirs.
        const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0) {
            return false;
        }
        // The lowest free number, so `fd` itself: every one below it is open by now.
        if (opened != fd) {
            const bool moved = dup2(opened, fd) == fd;
            close(opened);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}
