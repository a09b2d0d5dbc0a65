#include <QTest>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/DirectoryLock.h"
#include "app/InstanceSocket.h"
#include "app/SingleInstance.h"
#include "tests/storage/TempDirectory.h"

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

// A file in the runtime directory named after the directory, whether the directory exists yet
// or not: one holder at a time, free again once the holder is gone.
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

// Another user who may read the profiles directory can lock it, and can open nothing in the
// user's runtime directory: neither keeps the user's Ratewick from taking its lock.
TEST(DirectoryLockOtherUser, CannotHoldTheLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    RuntimeDirectory runtime;
    TempDirectory parent;
    ASSERT_EQ(::chmod(parent.Path().c_str(), 0755), 0);
    const std::string directory = parent.Prefix() + "profiles/";
    ASSERT_TRUE(fs::create_directory(directory));
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    const std::string lockFile =
        runtime.Path() + "/ratewick-" + DirectoryLock(directory).Key() + ".lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another user (nobody) takes every lock it can reach.
        char held = '0';
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
            const bool dirLocked = dir >= 0 && ::flock(dir, LOCK_EX | LOCK_NB) == 0;
            const bool fileOpened = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600) >= 0;
            held = dirLocked && !fileOpened ? '1' : '2';
        }
        if (::write(ready[1], &held, 1) != 1) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    // The other user's process ends with the test, whatever it finds.
    const std::unique_ptr<void, std::function<void(void*)>> reaper(reinterpret_cast<void*>(1),
                                                                   [child, ready](void*) {
                                                                       ::kill(child, SIGKILL);
                                                                       ::waitpid(child, nullptr, 0);
                                                                       ::close(ready[0]);
                                                                       ::close(ready[1]);
                                                                   });
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, '1') << "the other user could not lock the directory, or could open the lock";
    DirectoryLock mine(directory);
    EXPECT_EQ(mine.TryLock(), DirectoryLock::Result::Taken);
    struct stat status {};
    ASSERT_EQ(::stat(lockFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

struct RuntimeCase {
    const char* what;
    mode_t mode;
    bool otherOwner;
};

void PrintTo(const RuntimeCase& c, std::ostream* os) {
    *os << c.what;
}

class UnsafeRuntimeDirectory : public testing::TestWithParam<RuntimeCase> {};

// $XDG_RUNTIME_DIR pointing at a folder that is not the user's alone: whoever got there first
// and holds the lock file there keeps nobody from starting, and neither the lock nor the
// socket is taken there.
TEST_P(UnsafeRuntimeDirectory, IsNotWhereTheLockIsTaken) {
    if (GetParam().otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the folder to another user";
    }
    RuntimeDirectory runtime;
    TempDirectory profiles;
    const std::string planted =
        runtime.Path() + "/ratewick-" + DirectoryLock(profiles.Prefix()).Key() + ".lock";
    const int squatter = ::open(planted.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(squatter, 0);
    ASSERT_EQ(::flock(squatter, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::chmod(runtime.Path().c_str(), GetParam().mode), 0);
    if (GetParam().otherOwner) {
        ASSERT_EQ(::chown(runtime.Path().c_str(), 65534, 65534), 0);
    }

    const std::string used = DirectoryLock::RuntimeDirectory();
    EXPECT_NE(used, runtime.Path());
    struct stat status {};
    ASSERT_EQ(::lstat(used.c_str(), &status), 0) << used;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 077, 0u) << "the fallback folder is the user's alone";

    DirectoryLock mine(profiles.Prefix());
    EXPECT_EQ(mine.TryLock(), DirectoryLock::Result::Taken);
    EXPECT_NE(InstanceSocket::PathFor(profiles.Prefix()).rfind(runtime.Path(), 0), 0u);
    ::close(squatter);
    EXPECT_EQ(::chown(runtime.Path().c_str(), ::geteuid(), ::getegid()), 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, UnsafeRuntimeDirectory,
                         testing::Values(RuntimeCase{"shared sticky folder", 01777, false},
                                         RuntimeCase{"others may enter", 0755, false},
                                         RuntimeCase{"another user's", 0700, true}));

// A holder that is killed leaves no stale lock: the kernel releases it.
TEST(DirectoryLockRelease, KilledHolderReleasesTheLock) {
    TempDirectory dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        DirectoryLock held(dir.Prefix());
        const char taken = held.TryLock() == DirectoryLock::Result::Taken ? '1' : '0';
        if (::write(ready[1], &taken, 1) != 1) {
            ::_exit(1);
        }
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

// A report asks the running instance to save and waits for the answer; the answer comes only
// once the save is done, and says whether every file was written.
TEST(SingleInstanceSave, AReportGetsItsAnswerAfterTheSave) {
    RuntimeDirectory runtime;
    TempDirectory dir;
    SingleInstance running(dir.Prefix());
    running.SetRaiseHandler([] { ADD_FAILURE() << "a save request shows no window"; });
    ASSERT_TRUE(running.Start());

    using Answer = InstanceSocket::SaveAnswer;
    // The instance answers on this thread's event loop; the report waits on another.
    const auto ask = [&](int waitMs) {
        auto answer = std::async(std::launch::async,
                                 [&] { return InstanceSocket::AskToSave(dir.Prefix(), waitMs); });
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            QTest::qWait(5);
        }
        return answer.get();
    };
    int saves = 0;
    running.SetSaveHandler([&saves] {
        ++saves;
        return true;
    });
    EXPECT_EQ(ask(2000), Answer::Saved);
    EXPECT_EQ(saves, 1);

    running.SetSaveHandler([] { return false; });
    EXPECT_EQ(ask(2000), Answer::Failed);

    // A save that takes longer than the report waits: the report goes on without it.
    running.SetSaveHandler([] {
        QTest::qSleep(400);
        return true;
    });
    EXPECT_EQ(ask(100), Answer::NoAnswer);
}

TEST(SingleInstanceSave, NoRunningInstanceMeansTheFilesAsTheyAre) {
    RuntimeDirectory runtime;
    TempDirectory dir;
    EXPECT_EQ(InstanceSocket::AskToSave(dir.Prefix(), 2000),
              InstanceSocket::SaveAnswer::NoInstance);
    {
        SingleInstance ended(dir.Prefix());
        ASSERT_TRUE(ended.Start());
    }
    EXPECT_EQ(InstanceSocket::AskToSave(dir.Prefix(), 2000),
              InstanceSocket::SaveAnswer::NoInstance);
}

// Descriptors this process has open.
int OpenDescriptors() {
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(fds);
    }
    return count - 1; // the listing's own
}

// A connection to `path` that sends nothing; -1 when the instance's backlog is full.
int IdleConnection(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

InstanceSocket::SaveAnswer AskWhileServing(const std::string& directory, int waitMs) {
    auto answer = std::async(std::launch::async,
                             [&] { return InstanceSocket::AskToSave(directory, waitMs); });
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        QTest::qWait(5);
    }
    return answer.get();
}

// A flood of connections that say nothing (from the same user) takes neither the descriptors
// the saves need nor the instance: only a few are held at once, each for a while, and a report
// that comes later still gets its answer.
TEST(SingleInstanceFlood, IdleConnectionsAreBoundedAndAReportIsStillServed) {
    RuntimeDirectory runtime;
    TempDirectory dir;
    SingleInstance running(dir.Prefix());
    int saves = 0;
    running.SetSaveHandler([&saves] {
        ++saves;
        return true;
    });
    ASSERT_TRUE(running.Start());
    const int before = OpenDescriptors();
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) {
        const int fd = IdleConnection(running.ServerPath());
        if (fd >= 0) {
            flood.push_back(fd);
        }
        QTest::qWait(1);
    }
    QTest::qWait(100);
    const int held = OpenDescriptors() - before - static_cast<int>(flood.size());
    EXPECT_LE(held, 8) << "descriptors the instance holds for " << flood.size()
                       << " silent connections";
    EXPECT_EQ(AskWhileServing(dir.Prefix(), 6000), InstanceSocket::SaveAnswer::Saved);
    EXPECT_EQ(saves, 1);
    for (const int fd : flood) {
        ::close(fd);
    }
}

// With every descriptor in use the instance cannot take a waiting connection; it drops it
// (rather than leaving the socket readable for ever), and serves again once descriptors are
// free.
TEST(SingleInstanceFlood, OutOfDescriptorsAWaitingConnectionIsDropped) {
    RuntimeDirectory runtime;
    TempDirectory dir;
    SingleInstance running(dir.Prefix());
    running.SetSaveHandler([] { return true; });
    ASSERT_TRUE(running.Start());
    const int waiting = IdleConnection(running.ServerPath());
    ASSERT_GE(waiting, 0);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit exhausted = limit;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    char byte = 0;
    ssize_t got = -1;
    for (int i = 0; i < 100 && got != 0; ++i) {
        QTest::qWait(10);
        got = ::recv(waiting, &byte, 1, MSG_DONTWAIT);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(got, 0) << "the waiting connection was neither taken nor dropped";
    ::close(waiting);
    EXPECT_EQ(AskWhileServing(dir.Prefix(), 3000), InstanceSocket::SaveAnswer::Saved);
}

} // namespace
