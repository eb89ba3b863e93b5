// One pooled worker thread: runs the `run` of the task it is handed, then waits for the next.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class CKIVThread;

class CThreadController : public std::enable_shared_from_this<CThreadController> {
public:
    // An idle worker looks for a task this often.
    static constexpr int kIdleSleepMs = 50;

    CThreadController() = default;
    virtual ~CThreadController();
    CThreadController(const CThreadController&) = delete;
    CThreadController& operator=(const CThreadController&) = delete;

    // Starts the worker thread (once). The controller must be owned by a shared_ptr: the thread
    // keeps it alive, so a worker let go from inside its own task never runs on a freed object.
    void Start();
    // True when no task is held: the previous task's run has returned.
    bool IsIdle();
    // Takes the task when none is held (0); otherwise -1 and the task is not taken.
    int SetTask(const std::shared_ptr<CKIVThread>& task);
    // Stops the worker: asks the task to stop and joins the thread, which waits for the task's
    // run to return. From the worker's own thread (a task shutting the pool down) it lets the
    // thread go instead; it ends once the task has returned.
    void StopWait();
    // Asks the loop to end without waiting (a pool shutting down asks every worker first).
    void RequestStop() { m_bStop.store(true, std::memory_order_release); }
    bool IsStop() const { return m_bStop.load(std::memory_order_acquire); }

private:
    void Loop();

    std::atomic<bool> m_bStop{true};
    std::thread m_thread;
    std::shared_ptr<CKIVThread> m_spTask;
    std::mutex m_mutexTask;  // guards m_spTask and m_thread
};
