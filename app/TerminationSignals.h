#pragma once

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

// The termination signals that a log-off or shutdown sends to desktop processes (SIGTERM,
// SIGHUP, SIGINT), turned into a call on the UI thread: the signal handler only writes the
// signal number into a pipe (self-pipe), and a socket notifier on the pipe's read end runs the
// handler from the event loop, where it may save files and join threads.
//
// Signals that mean nothing to this program and whose default action would end it unsaved
// (SIGPIPE from a closed stderr pipe, SIGUSR1, SIGUSR2) are ignored while the object lives.
//
// One object per process, made on the UI thread once the application object exists. Its
// destructor puts the previous signal actions back and closes the pipe.
class TerminationSignals final {
  public:
    using Handler = std::function<void(int signalNumber)>;

    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The handler for signals from now on; an empty handler takes them and does nothing, so
    // that a signal arriving while the program is already ending does not cut its saving short.
    void SetHandler(Handler handler);
    // False when the pipe or a signal action could not be set up.
    bool Installed() const { return installed; }

  private:
    static void OnSignal(int signalNumber);
    void OnReadable();

    static constexpr int kSignals[3] = {SIGTERM, SIGHUP, SIGINT};
    struct sigaction previous[3] = {};
    bool actionSet[3] = {};
    static constexpr int kIgnored[3] = {SIGPIPE, SIGUSR1, SIGUSR2};
    struct sigaction previousIgnored[3] = {};
    bool ignoredSet[3] = {};
    // Pipe ends, owned; -1 when closed.
    int readEnd = -1;
    int writeEnd = -1;
    bool installed = false;
    std::unique_ptr<QSocketNotifier> notifier;
    Handler handler;
};
