/*
 * Runs, stops and puts to sleep an object's one thread; Join and Nudge pass through `sleepLock`
 * before notifying, so a change falls either before a sleeper's test or into its wait.
 */
#include "capture/WorkerThread.h"

#include <exception>

WorkerThread::~WorkerThread() {
    Join();
}

void WorkerThread::StartThread() {
    if (threadHandle.joinable()) {
        // A thread whose Run has returned is still joinable, and assigning over it would terminate
        // the program.
        Join();
    }
    // Set before the thread exists: a Run looping on `running` could otherwise see false and end
    // at once.
    running = true;
    try {
        threadHandle = std::thread(&WorkerThread::Entry, this);
        threadId = threadHandle.get_id();
    } catch (const std::exception&) {
        // Thread creation failed (std::system_error) or ran out of memory: stay idle.
        running = false;
        threadHandle = std::thread();
    }
}

void WorkerThread::Join() {
    if (!threadHandle.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(sleepLock);
        running = false;
    }
    wake.notify_all();
    threadHandle.join();
    threadHandle = std::thread();
}

void WorkerThread::Run() {}

bool WorkerThread::SleepFor(std::chrono::milliseconds duration) {
    return SleepFor(duration, [] { return false; });
}

bool WorkerThread::SleepFor(std::chrono::milliseconds duration,
                            const std::function<bool()>& ready) {
    std::unique_lock<std::mutex> guard(sleepLock);
    wake.wait_for(guard, duration, [&] { return !running.load() || ready(); });
    // The wait's own result would be false on a plain timeout, which counts as success here.
    return running.load();
}

void WorkerThread::Nudge() {
    // Taking the lock orders the caller's change before a sleeper's next test of it.
    { const std::lock_guard<std::mutex> guard(sleepLock); }
    wake.notify_all();
}

void WorkerThread::Entry(WorkerThread* self) {
    self->Run();
}
