// The launcher that starts the capture program again, when it ends on its own (killed): the
// windows' process reaps it as soon as it learns of the end, and leaves a running one alone.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/CaptureLauncher.h"

namespace {

// The state letter of /proc/PID/stat ('Z' a zombie); 0 when there is no such process.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return 0;
    }
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
}

// Kills the launcher and waits until it is a zombie (ended, not reaped).
void KillAndWaitForZombie(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ProcessState(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ProcessState(pid), 'Z');
}

// Whether `pid` has been reaped: it is no child of ours any more.
bool Reaped(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// The program is never started: no request reaches the launcher but in the Launch case, where
// it has ended before.
constexpr const char* kProgram = "/nonexistent/ratewick-capture";

TEST(CaptureLauncherTest, RunningLauncherIsLeftAloneAndEndedOneReapedOnItsNotice) {
    CaptureLauncher launcher = CaptureLauncher::Fork(kProgram);
    ASSERT_TRUE(launcher.Started());
    const pid_t pid = launcher.Pid();

    pollfd notice{launcher.EndNotice(), POLLIN, 0};
    EXPECT_EQ(poll(&notice, 1, 100), 0) << "the notice shows a running launcher as ended";
    launcher.StopIfEnded();
    EXPECT_TRUE(launcher.Started());
    EXPECT_NE(ProcessState(pid), 0);

    KillAndWaitForZombie(pid);
    ASSERT_EQ(poll(&notice, 1, 5000), 1) << "no notice of the launcher's end";
    launcher.StopIfEnded();
    EXPECT_FALSE(launcher.Started());
    EXPECT_TRUE(Reaped(pid)) << "left a zombie";
}

TEST(CaptureLauncherTest, LaunchReapsALauncherThatHasEnded) {
    CaptureLauncher launcher = CaptureLauncher::Fork(kProgram);
    ASSERT_TRUE(launcher.Started());
    const pid_t pid = launcher.Pid();
    KillAndWaitForZombie(pid);

    const CaptureProcess process = launcher.Launch(2000);
    EXPECT_NE(process.Error(), 0);
    EXPECT_FALSE(launcher.Started());
    EXPECT_TRUE(Reaped(pid)) << "left a zombie";
    // Later requests fail at once, as for a launcher never started.
    EXPECT_EQ(launcher.Launch(2000).Error(), ENOENT);
}

} // namespace
