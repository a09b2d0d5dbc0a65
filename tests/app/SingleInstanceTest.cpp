#include <QTest>

#include <csignal>
#include <filesystem>
#include <string>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DirectoryLock.h"
#include "SingleInstance.h"
#include "TempDirectory.h"

namespace {

namespace fs = std::filesystem;

// A private runtime directory for the test, restored afterwards.
class RuntimeDirectory final {
  public:
    RuntimeDirectory() {
        if (const char* old = ::getenv("XDG_RUNTIME_DIR")) {
            previous = old;
            hadPrevious = true;
        }
        ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    }
    ~RuntimeDirectory() {
        if (hadPrevious) {
            ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    const std::string& Path() const { return dir.Path(); }

  private:
    TempDirectory dir;
    std::string previous;
    bool hadPrevious = false;
};

struct LockCase {
    const char* what;
    bool directoryExists;
};

void PrintTo(const LockCase& c, std::ostream* os) {
    *os << c.what;
}

class DirectoryLockWays : public testing::TestWithParam<LockCase> {};

// The directory itself when it can be opened, a file in the runtime directory otherwise: either
// way one holder at a time, free again once the holder is gone.
TEST_P(DirectoryLockWays, OneHolderAtATime) {
    RuntimeDirectory runtime;
    TempDirectory parent;
    const std::string directory = parent.Prefix() + "profiles/";
    if (GetParam().directoryExists) {
        fs::create_directory(directory);
    }
    {
        DirectoryLock first(directory);
        ASSERT_EQ(first.TryLock(), DirectoryLock::Result::Taken);
        DirectoryLock second(directory);
        EXPECT_EQ(second.TryLock(), DirectoryLock::Result::HeldElsewhere);
        // Another spelling of the same directory is the same directory.
        DirectoryLock third(parent.Prefix() + "profiles");
        EXPECT_EQ(third.TryLock(), DirectoryLock::Result::HeldElsewhere);
    }
    DirectoryLock later(directory);
    EXPECT_EQ(later.TryLock(), DirectoryLock::Result::Taken);
    TempDirectory other;
    DirectoryLock elsewhere(other.Prefix());
    EXPECT_EQ(elsewhere.TryLock(), DirectoryLock::Result::Taken) << "other directories are free";
}

INSTANTIATE_TEST_SUITE_P(Ways, DirectoryLockWays,
                         testing::Values(LockCase{"directory", true},
                                         LockCase{"missing directory", false}));

// A holder that is killed leaves no stale lock: the kernel releases it.
TEST(DirectoryLockRelease, KilledHolderReleasesTheLock) {
    TempDirectory dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        DirectoryLock held(dir.Prefix());
        const char taken = held.TryLock() == DirectoryLock::Result::Taken ? '1' : '0';
        (void)::write(ready[1], &taken, 1);
        ::pause();
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, '1');
    DirectoryLock waiting(dir.Prefix());
    EXPECT_EQ(waiting.TryLock(), DirectoryLock::Result::HeldElsewhere);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(waiting.TryLock(), DirectoryLock::Result::Taken);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A later start on the same directory does not run: it asks the running one to show itself.
TEST(SingleInstanceStart, LaterStartAsksTheRunningOneToShowItself) {
    RuntimeDirectory runtime;
    TempDirectory dir;
    SingleInstance first(dir.Prefix());
    int raised = 0;
    first.SetRaiseHandler([&raised] { ++raised; });
    ASSERT_TRUE(first.Start());
    EXPECT_TRUE(fs::exists(first.ServerPath()));
    {
        SingleInstance second(dir.Prefix());
        second.SetRaiseHandler([] { ADD_FAILURE() << "the later start shows nothing itself"; });
        EXPECT_FALSE(second.Start());
    }
    for (int i = 0; i < 200 && raised == 0; ++i) {
        QTest::qWait(10);
    }
    EXPECT_EQ(raised, 1);
}

} // namespace
