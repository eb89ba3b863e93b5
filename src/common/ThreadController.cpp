/*
 * Runs pooled tasks on one thread through a single slot, m_spTask. SetTask fills it, Loop polls
 * it, and the callback given to RunFromPool empties it, so a second task is refused while one is
 * held. StopWait raises the stop flag, passes the stop to the held task and ends the thread; a
 * task still in the slot afterwards gets PoolTaskDropped.
 */
#include "common/ThreadController.h"

#include "common/KIVLog.h"
#include "common/KIVThread.h"

CThreadController::~CThreadController() {
    StopWait();
    std::shared_ptr<CKIVThread> task;
    {
        std::lock_guard<std::mutex> lock(m_mutexTask);
        task = std::move(m_spTask);
    }
    if (task) task->PoolTaskDropped();
}

void CThreadController::Start() {
    std::lock_guard<std::mutex> lock(m_mutexTask);
    if (m_thread.joinable()) return;
    m_bStop.store(false, std::memory_order_release);
    std::shared_ptr<CThreadController> self = shared_from_this();
    m_thread = std::thread([self] { self->Loop(); });
}

bool CThreadController::IsIdle() {
    std::lock_guard<std::mutex> lock(m_mutexTask);
    return !m_spTask;
}

int CThreadController::SetTask(const std::shared_ptr<CKIVThread>& task) {
    std::lock_guard<std::mutex> lock(m_mutexTask);
    if (m_spTask) return -1;
    m_spTask = task;
    return 0;
}

void CThreadController::StopWait() {
    m_bStop.store(true, std::memory_order_release);
    std::shared_ptr<CKIVThread> task;
    std::thread thread;
    {
        // Both are taken under the lock but used outside it: the worker needs this mutex to empty
        // the slot, so joining with it held would deadlock.
        std::lock_guard<std::mutex> lock(m_mutexTask);
        task = m_spTask;
        thread = std::move(m_thread);
    }
    if (task) task->StopWait();
    if (!thread.joinable()) return;
    // A thread can't join itself, and destroying a joinable std::thread terminates the process, so
    // here the handle is detached.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void CThreadController::Loop() {
    while (!IsStop()) {
        std::shared_ptr<CKIVThread> task;
        {
            std::lock_guard<std::mutex> lock(m_mutexTask);
            task = m_spTask;
        }
        if (!task) {
            CKIVThread::Sleep(kIdleSleepMs);
            continue;
        }
        task->RunFromPool([this] {
            std::lock_guard<std::mutex> lock(m_mutexTask);
            m_spTask.reset();
        });
    }
    // A task handed over just as the pool shut down never ran: let its object know.
    std::shared_ptr<CKIVThread> left;
    {
        std::lock_guard<std::mutex> lock(m_mutexTask);
        left = std::move(m_spTask);
    }
    if (left) left->PoolTaskDropped();
}
