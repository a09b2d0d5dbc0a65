/*
 * Starts the capture program with its standard output on a pipe, and keeps the pipe's read end and
 * the process id together. ReadStatus has to run before anything else reads the pipe, because it
 * takes the status record from the front of the stream; the frame records behind it are then read
 * through RecordDescriptor or the descriptor Detach returns. Closing the read end is what normally
 * ends the process, so Stop closes it first and only then waits, with SIGKILL as the last resort.
 */
#include "capture/CaptureProcess.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "packets/CaptureRecord.h"

namespace {

constexpr const char* kProgramName = "ratewick-capture";
// The pipe holds about a second of a minimum-size flood while the reader is busy; 1 MiB is
// the most an unprivileged process may ask for by default (/proc/sys/fs/pipe-max-size).
constexpr int kPipeSize = 1 << 20;

bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

} // namespace

CaptureProcess::~CaptureProcess() {
    Stop();
}

// The source is left without descriptor and pid, so its destructor neither closes the pipe nor
// waits for the process now held here. A status already read moves along, as it cannot be read
// from the pipe twice.
CaptureProcess::CaptureProcess(CaptureProcess&& other) noexcept
    : readEnd(std::exchange(other.readEnd, -1)), pid(std::exchange(other.pid, -1)),
      error(other.error), status(other.status), child(other.child) {}

CaptureProcess& CaptureProcess::operator=(CaptureProcess&& other) noexcept {
    if (this != &other) {
        // Ends the process held so far; overwriting its descriptor and pid would leave the pipe
        // open and the child unreaped.
        Stop();
        readEnd = std::exchange(other.readEnd, -1);
        pid = std::exchange(other.pid, -1);
        error = other.error;
        status = other.status;
        child = other.child;
    }
    return *this;
}

CaptureProcess CaptureProcess::Failed(int error) {
    CaptureProcess none;
    // Zero in Error() means started, so a failure without an errno becomes EIO.
    none.error = error != 0 ? error : EIO;
    return none;
}

CaptureProcess CaptureProcess::Adopt(int descriptor, pid_t pid) {
    CaptureProcess adopted;
    adopted.readEnd = descriptor;
    adopted.pid = pid;
    adopted.error = 0;
    adopted.child = false;
    return adopted;
}

int CaptureProcess::Detach() {
    // Without pid and descriptor, Stop and the destructor have nothing left to close, wait for or
    // kill.
    pid = -1;
    return std::exchange(readEnd, -1);
}

std::string CaptureProcess::ProgramBesideThisBinary() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminating zero, so the string below is built from the returned length.
    if (length <= 0) {
        return {};
    }
    const std::string binary(self, static_cast<std::size_t>(length));
    const std::string directory = binary.substr(0, binary.rfind('/'));
    const std::string beside = directory + "/" + kProgramName;
    if (Executable(beside)) {
        return beside;
    }
    // For /opt/x/bin/app this gives /opt/x, hence /opt/x/libexec/ratewick/ratewick-capture. The
    // name of the last directory is not checked.
    const std::string parent = directory.substr(0, directory.rfind('/'));
    const std::string libexec = parent + "/libexec/ratewick/" + kProgramName;
    if (Executable(libexec)) {
        return libexec;
    }
    // Neither candidate is executable: the first path is returned all the same, so that starting
    // it reports the errno.
    return beside;
}

CaptureProcess CaptureProcess::Start() {
    const std::string program = ProgramBesideThisBinary();
    if (program.empty()) {
        return Failed(ENOENT);
    }
    return StartProgram(program);
}

CaptureProcess CaptureProcess::StartProgram(const std::string& program) {
    CaptureProcess started;
    int ends[2] = {-1, -1};
    // Close-on-exec keeps both ends out of the new program; the copy that dup2 makes on its
    // standard output lacks the flag and survives.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        started.error = errno;
        return started;
    }
    // Best effort: a smaller pipe only means the capture process waits on it sooner.
    fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // Blocked and ignored signals are inherited across exec. Clearing both lets the SIGUSR1 of
    // RequestFinish arrive whatever the caller had set.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char* const argv[] = {const_cast<char*>(kProgramName), nullptr};
    // An empty environment: nothing the user sets reaches the process that holds the
    // capability.
    char* const envp[] = {nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While a write end stays open here, the reader would never see the end of the pipe.
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        // posix_spawn returns the error number itself instead of setting errno.
        started.error = spawned;
        return started;
    }
    started.readEnd = ends[0];
    started.pid = child;
    started.error = 0;
    return started;
}

// Collects the header in as many reads as it takes, all under one deadline. Every outcome but
// ETIMEDOUT is stored in `status`; after a timeout a later call may try again.
int CaptureProcess::ReadStatus(int timeoutMs) {
    if (status >= 0) {
        return status;
    }
    if (readEnd < 0) {
        status = error != 0 ? error : EIO;
        return status;
    }
    // The status record carries no bytes: exactly kHeaderSize bytes, read alone so that the
    // frame records behind it stay in the pipe for the reader.
    std::uint8_t bytes[CaptureRecord::kHeaderSize];
    std::size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (have < sizeof bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd wait{readEnd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            status = EIO;
            return status;
        }
        // An interrupted poll leaves revents at zero and comes through here to recompute the time
        // left. POLLHUP counts as ready, so that read can return what is left or the end.
        if ((wait.revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        const ssize_t got = read(readEnd, bytes + have, sizeof bytes - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            status = EIO;
            return status;
        }
        have += static_cast<std::size_t>(got);
    }
    CaptureRecord record;
    if (CaptureRecord::Decode(bytes, record) != static_cast<std::ptrdiff_t>(sizeof bytes) ||
        record.kind != CaptureRecord::Kind::Status) {
        status = EIO;
        return status;
    }
    status = static_cast<int>(record.length);
    return status;
}

void CaptureProcess::RequestFinish() {
    // kill takes 0 or a negative pid as a group of processes, so a cleared pid must not reach it.
    if (pid > 0) {
        kill(pid, SIGUSR1);
    }
}

void CaptureProcess::Stop() {
    if (readEnd >= 0) {
        close(readEnd);
        readEnd = -1;
    }
    if (pid <= 0) {
        return;
    }
    // The capture process ends as soon as it sees the pipe without a reader. One started by the
    // launcher is reaped there: it is gone once a signal can no longer reach it.
    for (int i = 0; i < 200; ++i) {
        // For a child, waitpid gives 0 while it runs; its pid (now reaped) or -1 (nothing to reap)
        // both end the wait. The loop makes 200 rounds of 10 ms, about 2 s.
        const bool gone = child ? waitpid(pid, nullptr, WNOHANG) != 0 : kill(pid, 0) != 0;
        if (gone) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    if (child) {
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}
