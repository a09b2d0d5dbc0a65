// A process started with some of descriptors 0..2 closed gets /dev/null on exactly those, keeps
// the others as they were, and is left with nothing else open: the next descriptor it opens
// takes a number from 3 on.

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/StandardDescriptors.h"

namespace {

// What the child found wrong, as its exit status.
enum Fault : int {
    kNone = 0,
    kSetUp = 10,
    kRefused = 11,
    kNotDevNull = 12, // + the descriptor
    kReplaced = 16,   // + the descriptor: an open one no longer the pipe it was
    kLeftOpen = 20,   // a descriptor beyond 0..2 was left behind
    kLowFree = 21,    // a later open takes a number below 3
};

bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// In a forked child: descriptors 0..2 that `closed` names (bit n for descriptor n) are closed,
// the others made the write end of a pipe; then the helper runs. Returns a Fault.
int RunInChild(unsigned closed) {
    int ends[2];
    struct stat devNull {};
    if (pipe(ends) != 0 || stat("/dev/null", &devNull) != 0) {
        return kSetUp;
    }
    struct stat pipeEnd {};
    fstat(ends[1], &pipeEnd);
    for (int fd = 0; fd <= 2; ++fd) {
        if ((closed & (1u << fd)) != 0) {
            close(fd);
        } else if (dup2(ends[1], fd) != fd) {
            return kSetUp;
        }
    }
    // The lowest free number from 3 on, before: the helper may leave nothing open there.
    const int before = fcntl(ends[1], F_DUPFD, 3);
    close(before);

    if (!EnsureStandardDescriptors()) {
        return kRefused;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat now {};
        if (fstat(fd, &now) != 0) {
            return kNotDevNull + fd;
        }
        if ((closed & (1u << fd)) != 0 && !(S_ISCHR(now.st_mode) && Same(now, devNull))) {
            return kNotDevNull + fd;
        }
        if ((closed & (1u << fd)) == 0 && !Same(now, pipeEnd)) {
            return kReplaced + fd;
        }
    }
    const int after = open("/dev/null", O_RDONLY);
    if (after < 3) {
        return kLowFree;
    }
    return after == before ? kNone : kLeftOpen;
}

TEST(StandardDescriptors, OpensDevNullOnEachClosedOneAndKeepsTheRest) {
    // Every combination: the gaps below a closed one decide which number an open takes.
    for (unsigned closed = 0; closed < 8; ++closed) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            _exit(RunInChild(closed));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "closed set " << closed;
        EXPECT_EQ(WEXITSTATUS(status), kNone)
            << "closed set " << closed << " (bit n: descriptor n); fault " << WEXITSTATUS(status);
    }
}

} // namespace
