#pragma once

#include <string>
#include <sys/types.h>

#include "capture/CaptureProcess.h"

// Starts the capture program again for the windows' process, which cannot: once its first
// capture process runs, the windows' process forbids itself new privileges
// (PR_SET_NO_NEW_PRIVS), so a program it starts gains no capability from its file.
//
// The launcher is a small process forked first thing in main(), while the process has one thread
// and nothing of the toolkit, before that prohibition. It keeps only the right to start the
// capture program: it holds no capability, no descriptor but its end of the request socket and
// the standard ones, and on each request starts `program` as CaptureProcess::StartProgram does
// (empty environment) and hands the read end of the record pipe back over the socket
// (SCM_RIGHTS). The capture processes it starts are its children, reaped by the kernel. It ends
// when the windows' process closes its end of the socket or dies.
//
// Should it end otherwise (killed, crashed), the windows' process reaps it as soon as it learns
// so: in Launch, or when its socket shows the end between launches (EndNotice, StopIfEnded).
// No SIGCHLD handler, which would take the statuses of the toolkit's children too.
//
// Owns the windows' end of the request socket and the launcher process. Move-only; one thread
// at a time.
class CaptureLauncher final {
  public:
    // Not started: every Launch fails with ENOENT.
    CaptureLauncher() = default;
    ~CaptureLauncher();
    CaptureLauncher(CaptureLauncher&& other) noexcept;
    CaptureLauncher& operator=(CaptureLauncher&& other) noexcept;
    CaptureLauncher(const CaptureLauncher&) = delete;
    CaptureLauncher& operator=(const CaptureLauncher&) = delete;

    // Forks the launcher of `program` (an absolute path). Call while the process has one thread.
    static CaptureLauncher Fork(const std::string& program);
    bool Started() const { return requests >= 0; }
    pid_t Pid() const { return pid; }

    // Has the launcher start the capture program and waits at most `timeoutMs` for it to be
    // started (not for its status: CaptureProcess::ReadStatus). A failure gives a process that
    // is not started, with the errno in Error(). A launcher found ended, or that does not answer
    // in time, is reaped and the launcher no longer Started().
    CaptureProcess Launch(int timeoutMs);

    // A descriptor that becomes readable between Launch calls only when the launcher has ended
    // (or no longer answers in step); -1 when not Started(). Owned here, valid until
    // StopIfEnded, Launch or the destructor stops the launcher.
    int EndNotice() const { return requests; }
    // Stops and reaps the launcher when EndNotice is readable; otherwise changes nothing.
    void StopIfEnded();

  private:
    // The launcher's loop, in the child: never returns.
    [[noreturn]] static void Serve(int socket, const std::string& program);
    // Closes the socket, which ends the launcher, and reaps it; kills it first when `kill` (it
    // may be stuck, and would keep the caller waiting).
    void Stop(bool kill = false);

    int requests = -1; // the windows' end of the request socket
    pid_t pid = -1;
};
