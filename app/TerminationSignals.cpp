/*
 * Turns signals into ordinary calls on the Qt event loop through a non-blocking pipe. The signal
 * handler writes the signal number as one byte; the notifier then wakes the loop, where OnReadable
 * drains the pipe and runs the set handler, free of async-signal limits. The write end sits in one
 * process-wide atomic, so a second live object would take over the first one's signals.
 */
#include "app/TerminationSignals.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {
// Write end of the pipe of the one live object; read by the signal handler.
std::atomic<int> signalPipe{-1};
} // namespace

TerminationSignals::TerminationSignals() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    // Published before any sigaction call, so the first signal caught already finds the pipe.
    signalPipe.store(writeEnd);

    notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { OnReadable(); });

    installed = true;
    for (int i = 0; i < 3; ++i) {
        struct sigaction action = {};
        action.sa_handler = &TerminationSignals::OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // Remembers each success, so the destructor restores only dispositions that were really
        // saved.
        actionSet[i] = sigaction(kSignals[i], &action, &previous[i]) == 0;
        installed = installed && actionSet[i];
    }
    for (int i = 0; i < 3; ++i) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ignoredSet[i] = sigaction(kIgnored[i], &ignore, &previousIgnored[i]) == 0;
        installed = installed && ignoredSet[i];
    }
}

TerminationSignals::~TerminationSignals() {
    // Dispositions go back before the pipe closes; a late signal could otherwise write to a closed
    // or reused descriptor.
    for (int i = 0; i < 3; ++i) {
        if (actionSet[i]) {
            sigaction(kSignals[i], &previous[i], nullptr);
        }
        if (ignoredSet[i]) {
            sigaction(kIgnored[i], &previousIgnored[i], nullptr);
        }
    }
    signalPipe.store(-1);
    notifier.reset();
    if (readEnd >= 0) {
        close(readEnd);
    }
    if (writeEnd >= 0) {
        close(writeEnd);
    }
}

void TerminationSignals::SetHandler(Handler newHandler) {
    handler = std::move(newHandler);
}

void TerminationSignals::OnSignal(int signalNumber) {
    // Async-signal-safe only: one write, errno preserved. A full pipe already holds a wake-up.
    const int savedErrno = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void TerminationSignals::OnReadable() {
    unsigned char bytes[16];
    ssize_t count = 0;
    int last = 0;
    // Reads until the pipe is empty; signals that piled up collapse into one call with the newest,
    // so bytes 1 and 15 give only 15.
    while ((count = read(readEnd, bytes, sizeof bytes)) > 0) {
        last = bytes[count - 1];
    }
    if (last != 0 && handler) {
        // The handler may run the whole log-off path; a copy keeps it alive if it replaces
        // itself.
        const Handler current = handler;
        current(last);
    }
}
