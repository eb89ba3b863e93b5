// The process-wide worker pool: hands a thread object to its first idle worker, or to a new one.
// Workers are created on demand and kept until the pool is released.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class CKIVThread;
class CThreadController;

class CThreadPool {
public:
    // The pool, created on the first call (and again after UnInstance). A caller's reference
    // keeps the object valid even while another thread releases the pool.
    static std::shared_ptr<CThreadPool> GetInstance();
    // Releases the pool: stops every worker and waits for their runs to return. A later
    // GetInstance creates a new pool.
    static void UnInstance();

    CThreadPool() = default;
    ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Gives `task` to a worker: 0, or -1 when refused (the pool is shut down, or the chosen
    // worker holds a task already).
    int AddTask(const std::shared_ptr<CKIVThread>& task);
    // Number of workers created so far.
    std::size_t ControllerCount();

private:
    // Stops and joins every worker in order of creation; later tasks are refused.
    void Shutdown();

    std::vector<std::shared_ptr<CThreadController>> m_vecControllers;
    std::mutex m_mutexPool;
    bool m_bClosed = false;
};
