// ratewick-capture: the small program that captures for Ratewick.
//
// Started by the program (ratewick) first thing, with a cleared environment and standard output
// the write end of a pipe whose read end only the program holds. It opens the host's one
// capture socket while it holds CAP_NET_RAW (its file capability), drops every capability and
// sets no_new_privs, and from then on only writes records (CaptureRecord) into the pipe: a
// status record first, then the captured frames, those that account alike gathered into one
// record (RecordCoalescer) for at most CaptureRecord::kHoldMs, and CaptureRecord::kFlushPhaseMs
// after each second a second-end record once every frame of it is written. Asked by
// SIGUSR1, it writes all it holds and ends. Nothing it writes can make anything be sent, and it
// reads nothing from the program. It ends when the pipe's reader is gone.
//
// It keeps no descriptor it inherited beyond 0, 1 and 2 (/dev/null where one was closed), and
// once set up it runs under a seccomp filter (SyscallFilter) that kills it on any system call
// its loop does not make: the socket it holds can then never send, whatever the frames it
// parses make it do.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capturer/CaptureSocket.h"
#include "capturer/FrameRecorder.h"
#include "capturer/HandOverSchedule.h"
#include "capturer/RecordBatch.h"
#include "capturer/RecordCoalescer.h"
#include "capturer/SyscallFilter.h"
#include "packets/CaptureRecord.h"
#include "packets/RealTime.h"
#include "platform/CapturePrivilege.h"
#include "platform/StandardDescriptors.h"

namespace {

constexpr int kOut = STDOUT_FILENO;

// Set by SIGUSR1: the program asks for everything held and the end (CaptureProcess::
// RequestFinish). A signal handler has no context to carry it.
volatile std::sig_atomic_t finishRequested = 0;

void OnFinishRequest(int) {
    finishRequested = 1;
}

std::int64_t NowMonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The records' way out: frames become records, records that account alike are gathered, and
// gathered records wait in the batch for the schedule's write. Stays in place (each part
// borrows the one before it).
struct Output {
    RecordBatch batch{kOut};
    RecordCoalescer frames{batch};
    FrameRecorder recorder{frames};
};

void SendStatistics(RecordBatch& batch, const CaptureSocket::Statistics& stats) {
    CaptureRecord record;
    record.kind = CaptureRecord::Kind::Statistics;
    record.length = static_cast<std::uint32_t>(stats.drops);
    record.ifindex = static_cast<std::int32_t>(stats.frames & 0x7fffffff);
    batch.Take(record);
}

// Closes every descriptor from 3 on: whatever the starting process let leak (a socket, a file
// of another user's) must not outlive the set-up into the filtered loop.
void CloseInherited() {
    if (close_range(3, ~0u, 0) == 0) {
        return;
    }
    // Kernels before 5.9 have no close_range: each possible descriptor in turn.
    rlimit limit{};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 1u << 20;
    for (rlim_t fd = 3; fd < last; ++fd) {
        close(static_cast<int>(fd));
    }
}

} // namespace

int main() {
    // Before any descriptor is opened: the packet socket must never take the number of a
    // closed standard descriptor, which the filter lets the program write to (standard error).
    if (!EnsureStandardDescriptors()) {
        return 2;
    }
    CloseInherited();
    // A reader that went away shows as EPIPE on write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The end of a session signals every process of it; this one ends with its reader (the
    // program saves first and then closes the pipe), so that the program never sees the
    // capture vanish while it is still saving.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    // Without SA_RESTART: the signal ends a wait for the ring at once.
    struct sigaction finish {};
    finish.sa_handler = &OnFinishRequest;
    sigemptyset(&finish.sa_mask);
    sigaction(SIGUSR1, &finish, nullptr);

    struct stat out {};
    if (fstat(kOut, &out) != 0 || !S_ISFIFO(out.st_mode)) {
        std::fprintf(stderr, "ratewick-capture: started by Ratewick only (standard output must "
                             "be its pipe)\n");
        return 2;
    }

    int error = 0;
    std::unique_ptr<CaptureSocket> capture = CaptureSocket::OpenHost(error);
    // Nothing runs with a privilege it cannot give up.
    if (!CapturePrivilege::DropCapabilities()) {
        capture.reset();
        error = error != 0 ? error : EPERM;
    }

    CaptureRecord status;
    status.kind = CaptureRecord::Kind::Status;
    status.length = capture != nullptr ? 0u : static_cast<std::uint32_t>(error != 0 ? error : EIO);
    std::uint8_t statusBytes[CaptureRecord::kMaxSize];
    const std::size_t statusSize = status.Encode(statusBytes);
    if (!WriteAll(kOut, statusBytes, statusSize) || capture == nullptr) {
        return capture == nullptr ? 1 : 0;
    }
#ifndef RATEWICK_NO_SYSCALL_FILTER
    // Sanitizer builds (RATEWICK_SANITIZE) run without the filter: their runtimes make system
    // calls of their own at any time (reports, shadow memory, TSan's background thread), and
    // those builds are for tests, never shipped.
    if (!SyscallFilter::Install()) {
        // The program sees the pipe close after a good status and reports the capture's end.
        std::fprintf(stderr, "ratewick-capture: cannot install the system call filter: %s\n",
                     std::strerror(errno));
        return 1;
    }
#endif

    // SIGUSR1 stays blocked except inside the wait for the ring, so that a request that comes
    // after the loop looked at finishRequested ends the next wait at once instead of waiting
    // for the next block (possibly forever on an idle host).
    sigset_t finishOnly{};
    sigemptyset(&finishOnly);
    sigaddset(&finishOnly, SIGUSR1);
    sigset_t waitMask{};
    sigprocmask(SIG_BLOCK, &finishOnly, &waitMask);
    sigdelset(&waitMask, SIGUSR1);
    capture->SetWaitSignalMask(waitMask);

    auto output = std::make_unique<Output>();
    HandOverSchedule schedule(output->frames, output->batch, NowMonotonicMs());
    std::time_t lastStatistics = std::time(nullptr);
    // Frames arrived since the kernel's counters were last read. Drops happen only while
    // frames arrive, so an idle capture sleeps until the next block (or the reader's end)
    // instead of waking every second.
    bool unread = false;
    for (;;) {
        const int timeoutMs = schedule.WaitMs(NowMonotonicMs(), RealTimeMs(), unread);
        const int frames =
            capture->VisitBlock(&FrameRecorder::Visit, &output->recorder, kOut, timeoutMs);
        if (frames < 0) {
            break;
        }
        unread = unread || frames > 0;
        schedule.AfterFrames(NowMonotonicMs(), RealTimeMs());
        const std::time_t now = std::time(nullptr);
        if (unread && now != lastStatistics) {
            lastStatistics = now;
            unread = false;
            // Only losses concern the program; a stream without them wakes it for nothing.
            const CaptureSocket::Statistics stats = capture->ReadStatistics();
            if (stats.drops > 0) {
                SendStatistics(output->batch, stats);
            }
        }
        if (finishRequested != 0) {
            schedule.RequestFinish(NowMonotonicMs());
        }
        if (schedule.FinishDue(NowMonotonicMs())) {
            // Everything the ring has handed over (at most all of its blocks, even while frames
            // keep coming), and all that is gathered, whatever its second.
            for (std::uint32_t i = 0; i < CaptureSocket::kBlockCount; ++i) {
                if (capture->VisitBlock(&FrameRecorder::Visit, &output->recorder, kOut, 0) <= 0) {
                    break;
                }
            }
            schedule.WriteAll();
            break;
        }
        schedule.Write(NowMonotonicMs());
        if (output->batch.Broken()) {
            break;
        }
    }
    const CaptureSocket::Statistics stats = capture->ReadStatistics();
    if (stats.drops > 0) {
        std::fprintf(stderr, "ratewick-capture: the kernel dropped %llu of %llu frames\n",
                     static_cast<unsigned long long>(stats.drops),
                     static_cast<unsigned long long>(stats.packets));
    }
    return 0;
}
