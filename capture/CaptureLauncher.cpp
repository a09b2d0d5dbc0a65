#include "capture/CaptureLauncher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "platform/CapturePrivilege.h"

namespace {

// The launcher's answer to a request: the errno of the start (0 when started) and the capture
// process's id; the read end of its record pipe travels beside it when started.
struct Reply {
    std::int32_t error = 0;
    std::int32_t pid = -1;
};

} // namespace

CaptureLauncher::~CaptureLauncher() {
    Stop();
}

CaptureLauncher::CaptureLauncher(CaptureLauncher&& other) noexcept
    : requests(std::exchange(other.requests, -1)), pid(std::exchange(other.pid, -1)) {}

CaptureLauncher& CaptureLauncher::operator=(CaptureLauncher&& other) noexcept {
    if (this != &other) {
        Stop();
        requests = std::exchange(other.requests, -1);
        pid = std::exchange(other.pid, -1);
    }
    return *this;
}

CaptureLauncher CaptureLauncher::Fork(const std::string& program) {
    CaptureLauncher launcher;
    int ends[2] = {-1, -1};
    if (program.empty() || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return launcher;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return launcher;
    }
    if (child == 0) {
        close(ends[0]);
        // Ends with the windows' process, also when it is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(0);
        }
        Serve(ends[1], program);
    }
    close(ends[1]);
    launcher.requests = ends[0];
    launcher.pid = child;
    return launcher;
}

void CaptureLauncher::Serve(int socket, const std::string& program) {
    // Nothing the windows' process opened before the fork stays open here but the standard
    // descriptors and the request socket.
    const int kept = 3;
    if (socket != kept) {
        dup2(socket, kept);
        close(socket);
    }
    close_range(kept + 1, ~0u, 0);
    // Told apart from the windows' process in process lists (and by whoever signals
    // "ratewick" by name): it is a fork of the same binary.
    prctl(PR_SET_NAME, "ratewick-launch", 0, 0, 0);
    CapturePrivilege::ClearCapabilities();
    // Its capture processes are reaped by the kernel; their pipe tells the windows' process of
    // their end.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        char request = 0;
        const ssize_t got = recv(kept, &request, 1, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            _exit(0);
        }
        CaptureProcess started = CaptureProcess::StartProgram(program);
        Reply reply{started.Error(), started.Pid()};
        iovec part{&reply, sizeof reply};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        const int descriptor = started.Detach();
        if (descriptor >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
        }
        const bool sent = sendmsg(kept, &message, MSG_NOSIGNAL) >= 0;
        if (descriptor >= 0) {
            // Its pipe now has no reader here: without the copy sent, the capture process ends.
            close(descriptor);
        }
        if (!sent) {
            _exit(0);
        }
    }
}

CaptureProcess CaptureLauncher::Launch(int timeoutMs) {
    if (requests < 0) {
        return CaptureProcess::Failed(ENOENT);
    }
    const char request = 1;
    if (send(requests, &request, 1, MSG_NOSIGNAL) != 1) {
        const int error = errno;
        if (error == EPIPE || error == ECONNRESET) {
            // The launcher has closed its end: it has ended.
            Stop();
        }
        return CaptureProcess::Failed(error);
    }
    pollfd wait{requests, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A late answer would be taken for the next request's: the launcher is no longer
            // trusted to answer in step.
            Stop(true);
            return CaptureProcess::Failed(ETIMEDOUT);
        }
        const int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            break;
        }
        if (ready < 0 && errno != EINTR) {
            return CaptureProcess::Failed(errno);
        }
    }
    Reply reply;
    iovec part{&reply, sizeof reply};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(requests, &message, MSG_CMSG_CLOEXEC);
    if (got == 0) {
        // The launcher's end closed without an answer: it has ended.
        Stop();
    }
    int descriptor = -1;
    for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
        }
    }
    if (got != static_cast<ssize_t>(sizeof reply) || reply.error != 0 || descriptor < 0 ||
        reply.pid <= 0) {
        if (descriptor >= 0) {
            close(descriptor);
        }
        return CaptureProcess::Failed(got <= 0 ? EIO : (reply.error != 0 ? reply.error : EIO));
    }
    return CaptureProcess::Adopt(descriptor, reply.pid);
}

void CaptureLauncher::StopIfEnded() {
    if (requests < 0) {
        return;
    }
    pollfd notice{requests, POLLIN, 0};
    if (poll(&notice, 1, 0) > 0) {
        // The end of its socket; or a message no request asked for, after which it is no
        // longer in step (and would keep the notice readable).
        Stop(true);
    }
}

void CaptureLauncher::Stop(bool kill) {
    if (requests >= 0) {
        close(requests);
        requests = -1;
    }
    if (pid > 0) {
        if (kill) {
            // Still our unreaped child, so the pid cannot have been taken by another process.
            ::kill(pid, SIGKILL);
        }
        // Otherwise it ends as soon as it reads the end of the socket (or has ended).
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
}
