#include "WorkerThread.h"

#include <exception>

WorkerThread::~WorkerThread() {
    Join();
}

void WorkerThread::StartThread() {
    if (threadHandle.joinable()) {
        Join();
    }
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
    std::unique_lock<std::mutex> guard(sleepLock);
    // wait_for returns the predicate: true when stopped before the time ran out.
    return !wake.wait_for(guard, duration, [this] { return !running.load(); });
}

void WorkerThread::Entry(WorkerThread* self) {
    self->Run();
}
