// NetSocket's host questions and WorkerThread; the local-address listing also inside a private
// network namespace. No traffic leaves loopback or that namespace.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture/NetSocket.h"
#include "capture/WorkerThread.h"

namespace {

// ---- Host questions -------------------------------------------------------------------------

TEST(NetSocketHost, AddressOfGivesTheFirstIpv4Answer) {
    NetSocket host;
    EXPECT_EQ(host.AddressOf("localhost"), "127.0.0.1");
    EXPECT_EQ(host.AddressOf("127.0.0.2"), "127.0.0.2");
}

TEST(NetSocketHost, LocalAddressesAreDottedQuadsEachFollowedByABlank) {
    NetSocket host;
    const std::string text = host.LocalAddresses();
    if (!text.empty()) {
        EXPECT_EQ(text.back(), ' ');
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t blank = text.find(' ', start);
        ASSERT_NE(blank, std::string::npos);
        const std::string piece = text.substr(start, blank - start);
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, piece.c_str(), &parsed), 1) << '"' << piece << '"';
        EXPECT_NE(piece.rfind("127.", 0), 0u) << "loopback listed: " << piece;
        start = blank + 1;
    }
}

// Runs `steps` inside a fresh network namespace in a child process and returns what
// LocalAddresses gave after each, each followed by '|'. False when the namespace or its
// interfaces cannot be made; `why` then says so.
bool LocalAddressesInNamespace(const std::vector<std::string>& steps, std::string& out,
                               std::string& why) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        why = "pipe failed";
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        why = "fork failed";
        return false;
    }
    if (child == 0) {
        close(pipeFds[0]);
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(2);
        }
        std::string result;
        for (const std::string& step : steps) {
            if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
                _exit(3);
            }
            NetSocket host;
            result += host.LocalAddresses() + "|";
        }
        const ssize_t written = write(pipeFds[1], result.data(), result.size());
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 4);
    }
    close(pipeFds[1]);
    char chunk[512];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = WIFEXITED(status) && WEXITSTATUS(status) == 2
                  ? "cannot make a network namespace (needs CAP_SYS_ADMIN)"
                  : "cannot set up interfaces with ip(8) in the namespace";
        return false;
    }
    return true;
}

TEST(NetSocketHost, LocalAddressesListsUpNonLoopbackInterfacesInKernelOrder) {
    const std::vector<std::string> steps = {
        "ip link set lo up",
        "ip link add rw0 index 20 type veth peer name rw1 index 21 && ip addr add 198.18.0.1/24 "
        "dev rw0 && "
        "ip addr add 198.18.1.2/24 dev rw1 && ip link set rw0 up",
        "ip addr add 198.18.0.9/24 dev rw0 && ip link set rw1 up",
        "ip link set rw0 down",
    };
    std::string out;
    std::string why;
    if (!LocalAddressesInNamespace(steps, out, why)) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(out, std::string("|") +                         // only loopback: nothing
                       "198.18.0.1 |" +                       // rw1 is down
                       "198.18.0.1 198.18.0.9 198.18.1.2 |" + // interface order, then address
                       "198.18.1.2 |");
}

// ---- WorkerThread ---------------------------------------------------------------------------

// Counts its runs; each run sleeps until Join stops it and notes whether the previous run had
// already returned when it began.
class SleepyWorker final : public WorkerThread {
  public:
    ~SleepyWorker() override { Join(); }

    std::atomic<int> started = 0;
    std::atomic<int> finished = 0;
    std::atomic<bool> overlapped = false;
    std::atomic<bool> sleepCutShort = false;

  protected:
    void Run() override {
        if (finished.load() != started.load()) {
            overlapped = true;
        }
        ++started;
        while (SleepFor(std::chrono::hours(1))) {
        }
        sleepCutShort = !running;
        ++finished;
    }
};

TEST(WorkerThread, JoinOnAnIdleThreadDoesNothing) {
    SleepyWorker worker;
    worker.Join();
    worker.Join();
    EXPECT_FALSE(worker.running);
    EXPECT_FALSE(worker.threadHandle.joinable());
    EXPECT_EQ(worker.started, 0);
}

TEST(WorkerThread, StartThreadOnARunningThreadJoinsTheOldOneFirst) {
    SleepyWorker worker;
    worker.StartThread();
    EXPECT_TRUE(worker.running);
    EXPECT_TRUE(worker.threadHandle.joinable());

    worker.StartThread();
    EXPECT_TRUE(worker.running);
    worker.Join();
    EXPECT_FALSE(worker.running);
    EXPECT_FALSE(worker.threadHandle.joinable());
    EXPECT_EQ(worker.started, 2);
    EXPECT_EQ(worker.finished, 2);
    EXPECT_FALSE(worker.overlapped);
}

TEST(WorkerThread, JoinCutsAnHourLongSleepShort) {
    SleepyWorker worker;
    worker.StartThread();
    worker.Join(); // returns at all only because the sleep is cut short
    EXPECT_EQ(worker.finished, 1);
    EXPECT_TRUE(worker.sleepCutShort);
}

TEST(WorkerThread, BaseRunDoesNothingAndDestructorJoins) {
    WorkerThread plain;
    plain.StartThread();
    EXPECT_TRUE(plain.threadHandle.joinable());
} // ~WorkerThread joins; an unjoined std::thread would terminate the test

} // namespace
