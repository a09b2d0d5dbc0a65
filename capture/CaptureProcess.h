#pragma once

#include <cerrno>
#include <string>
#include <sys/types.h>

// The capture process (ratewick-capture) as the windows' process sees it: its process id and
// the read end of the pipe it writes its records into (CaptureRecord).
//
// Start runs first thing in main(), before the toolkit exists and while the process has one
// thread: the capture program is found beside this program's own binary (/proc/self/exe), never
// through PATH or the environment, and started with an empty environment, standard input
// /dev/null and standard output the pipe. The windows' process never holds a packet socket.
//
// Owns the read end and the child. Destroying it closes the pipe, which ends the capture
// process, and reaps it. Move-only.
class CaptureProcess final {
  public:
    // Not started; Error() says why (ENOENT).
    CaptureProcess() = default;
    ~CaptureProcess();
    CaptureProcess(CaptureProcess&& other) noexcept;
    CaptureProcess& operator=(CaptureProcess&& other) noexcept;
    CaptureProcess(const CaptureProcess&) = delete;
    CaptureProcess& operator=(const CaptureProcess&) = delete;

    // Starts the capture program beside /proc/self/exe: in the same directory, or in
    // ../libexec/ratewick/ when this binary lives in a bin/ directory.
    static CaptureProcess Start();
    // Starts `program` (an absolute path). The errno of a failure is kept in Error().
    static CaptureProcess StartProgram(const std::string& program);
    // Where Start looks for the capture program; empty when /proc/self/exe cannot be read.
    static std::string ProgramBesideThisBinary();
    // A process that is not started, with `error` as its Error().
    static CaptureProcess Failed(int error);
    // A capture process started by another process (CaptureLauncher), whose record pipe's read
    // end `descriptor` is now owned here. Stop cannot reap it (its parent does) and waits for
    // it to be gone instead.
    static CaptureProcess Adopt(int descriptor, pid_t pid);
    // Gives up the read end and the child without stopping them: returns the descriptor, now
    // the caller's (-1 when not started).
    int Detach();

    // Waits at most `timeoutMs` for the status record the capture process writes first and
    // returns it: 0 when it captures, otherwise the errno of its failed open (EPERM without
    // the privilege), EIO when it ended or wrote something else, ETIMEDOUT when it said
    // nothing in time. Once read, later calls give the same answer without reading.
    int ReadStatus(int timeoutMs);

    // The read end of the record pipe, or -1 when not started.
    int RecordDescriptor() const { return readEnd; }
    pid_t Pid() const { return pid; }
    // errno of a failed start, 0 when started.
    int Error() const { return error; }

    // Asks the capture process to hand over everything it still holds and end (SIGUSR1): it
    // waits for the ring's last block (CaptureSocket::kBlockTimeoutMs), writes all it gathered,
    // and closes the pipe, which the reader sees as its end. Does nothing when not started.
    void RequestFinish();
    // Closes the pipe and reaps the child (waiting up to about 2 s before killing it).
    void Stop();

  private:
    int readEnd = -1;
    pid_t pid = -1;
    int error = ENOENT;
    int status = -1;   // -1 until ReadStatus has an answer
    bool child = true; // started by this process, which reaps it
};
