// Base of every worker thread of the library: `run` is the loop, and it tests IsStop on every
// pass. An object runs either on a thread of its own (Start) or on a pooled thread (StartInPool).
//
// Rules for derived classes:
// - Stop the thread in your own destructor (StopWait, or Stop and WaitRunEnd). By the time the
//   base destructor runs, the derived part is gone, so a `run` still executing would use freed
//   members; the base destructor only cleans up and reports such a mistake.
// - A pooled object is held by the pool until its `run` returns, so it cannot be destroyed under
//   a pooled run; hand StartInPool the shared_ptr that owns the object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CThreadController;

class CKIVThread {
public:
    CKIVThread() = default;
    virtual ~CKIVThread();
    CKIVThread(const CKIVThread&) = delete;
    CKIVThread& operator=(const CKIVThread&) = delete;

    // The worker loop; runs until IsStop() is true.
    virtual void run() = 0;

    // Runs `run` on a new thread of this object. A thread already held is stopped and joined
    // first. Answers 0, or -1 when a run could not be ended first (called from inside it).
    int Start();

    // Runs `run` on a pooled thread, which holds `self` (the pointer that owns this object) until
    // `run` returns. Answers 0, or -1 when refused: the pool refused the task (the object stays
    // stopped), or the object is running already. A start while a stopped run is still winding
    // down is not a second run at once: the object goes to the pool when that run has returned.
    int StartInPool(const std::shared_ptr<CKIVThread>& self);

    // Asks the loop to stop and joins the object's own thread. A pooled run is only asked; use
    // WaitRunEnd to await it. Called from the object's own thread it detaches instead of joining.
    void StopWait();
    // Asks the loop to stop; returns at once.
    void Stop();
    bool IsStop() const { return m_bStop.load(std::memory_order_acquire); }

    // Waits until no run of this object is in progress (own or pooled thread). False on timeout,
    // or at once when called from inside the run itself (a thread cannot await its own end).
    bool WaitRunEnd(std::chrono::milliseconds timeout);
    // True while a run is in progress or handed to the pool.
    bool IsRunning() const;
    // True when the calling thread is the one executing this object's run.
    bool InRunThread() const;

    // Entry of the own thread.
    static void ThreadProc(CKIVThread* thread);
    static void Sleep(int milliseconds);
    // Milliseconds since 1970-01-01 UTC.
    static int64_t GetCurrentTimeMs();

protected:
    std::atomic<bool> m_bStop{true};

private:
    friend class CThreadController;
    // The pooled thread's call. `releaseSlot` frees the worker's task slot in the same step that
    // marks the run finished, so a worker counts as idle as soon as WaitRunEnd has returned.
    void RunFromPool(const std::function<void()>& releaseSlot);
    // A task handed to the pool that was never run (the pool shut down first).
    void PoolTaskDropped();
    // `run`, an escaping exception logged instead of ending the process; then marks the run
    // finished, or hands the object to the pool when a start came while it wound down.
    void RunAndFinish(const std::function<void()>* releaseSlot);
    // Gives the object (marked running) to the pool; on refusal marks it stopped.
    int HandToPool(const std::shared_ptr<CKIVThread>& self);
    // Cancels a pending restart; the caller releases the reference outside the lock.
    std::shared_ptr<CKIVThread> StopLocked();

    static constexpr std::chrono::milliseconds kRunEndWait{3000};

    std::thread m_thread;
    mutable std::mutex m_mutexState;     // guards m_thread and the run state below
    std::condition_variable m_cvState;   // signalled when a run ends
    bool m_bRunning = false;             // a run is in progress or handed to the pool
    std::shared_ptr<CKIVThread> m_spRestart;  // to the pool once the winding-down run returns
    std::thread::id m_runThread;         // the thread executing `run`, while one does
};
