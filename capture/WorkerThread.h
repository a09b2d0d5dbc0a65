#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Base of every object that owns one thread. The thread runs the virtual Run and must leave it
// soon after `running` turns false (test it often, sleep through SleepFor, or be woken).
//
// Lifetime: Join must have returned before the derived part of the object is destroyed,
// because Run belongs to the derived class. Every derived class therefore calls Join in its own
// destructor; ~WorkerThread's Join only covers a thread that was never given a derived Run.
// StartThread and Join are called by the owning (controlling) thread only.
class WorkerThread {
  public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    virtual ~WorkerThread();

    // Joins a thread that exists, sets `running` and starts a new thread on Run. When the
    // thread cannot be created, `running` is false again and there is no thread; nothing is
    // reported.
    void StartThread();
    // If there is a thread: clears `running`, cuts short a SleepFor in progress, and waits
    // without a time limit until the thread has ended. Does nothing when idle.
    void Join();

    // The running or finished thread, until it is joined. Controlling thread only.
    std::thread threadHandle;
    // Id of the last thread created; default (no thread) until then. Controlling thread only.
    std::thread::id threadId;
    // True while the thread is meant to keep running; written by the controlling thread, read
    // by the worker.
    std::atomic<bool> running = false;

  protected:
    // The thread body; does nothing unless overridden.
    virtual void Run();
    // Sleeps `duration`, or less when Join stops the thread meanwhile. True when the whole time
    // passed with `running` still true; false as soon as `running` is false.
    bool SleepFor(std::chrono::milliseconds duration);
    // The same, also cut short when `ready` is true: tested first and again after each Nudge
    // (under the sleep lock, so it must only read atomics). Returns false when stopped, true
    // when the time passed or `ready` held.
    bool SleepFor(std::chrono::milliseconds duration, const std::function<bool()>& ready);
    // Has a sleeping SleepFor test its `ready` again; call it after making that true. Any
    // thread.
    void Nudge();

  private:
    static void Entry(WorkerThread* self);

    // Guards nothing but the hand-over between Join's clearing of `running` (or a Nudge) and a
    // sleeper's test of it, so that no wake-up is lost. Taken alone, never with another lock.
    std::mutex sleepLock;
    std::condition_variable wake;
};
