/*
 * Runs a derived object's run on a thread of its own or on a pooled one; both ways end in
 * RunAndFinish, which logs an escaping exception and publishes the end of the run. m_mutexState
 * guards the run state, and m_cvState wakes those waiting for m_bRunning to fall. m_bRunning is
 * set before the run gets a thread, so a wait also covers the time until run begins. m_bStop is
 * atomic, so the loop can test it without the lock.
 */
#include "common/KIVThread.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "common/KIVLog.h"
#include "common/ThreadPool.h"

namespace {

// How long the destructor lets a detached run report its end.
constexpr std::chrono::milliseconds kDetachedEndWait{800};

}  // namespace

CKIVThread::~CKIVThread() {
    StopWait();
    std::unique_lock<std::mutex> lock(m_mutexState);
    // A run that destroys its own object is not awaited: m_bRunning cannot fall before that run
    // returns, so the wait would only use up its 800 ms.
    if (m_bRunning && m_runThread != std::this_thread::get_id()) {
        m_cvState.wait_for(lock, kDetachedEndWait, [this] { return !m_bRunning; });
    }
    if (m_bRunning) {
        KIV_LOG(0, "---Error--- the thread object is destroyed while its run is still in progress!");
    }
}

int CKIVThread::Start() {
    bool held;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        held = m_thread.joinable();
    }
    if (held) {
        printf("m_thread.get_id() != std::thread::id(), begin stopwait...\n");
        fflush(stdout);
        StopWait();
        printf("m_thread.get_id() != std::thread::id(), stopwait succeed!\n");
        fflush(stdout);
    }
    // Declared before the lock, so it is released after the unlock: dropping a last reference runs
    // the destructor, which locks m_mutexState again.
    std::shared_ptr<CKIVThread> cancelled;
    std::unique_lock<std::mutex> lock(m_mutexState);
    if (m_bRunning) {
        // A pooled run, or a detached one: one object never runs twice at once.
        if (m_runThread == std::this_thread::get_id()) return -1;
        cancelled = StopLocked();
        if (!m_cvState.wait_for(lock, kRunEndWait, [this] { return !m_bRunning; })) {
            KIV_LOG(0, "---Error--- the previous run did not end, the thread is not started!");
            return -1;
        }
    }
    // The wait above gives up the mutex, so m_thread may have been filled since; assigning to a
    // joinable std::thread would end the process.
    if (m_thread.joinable()) return 0;  // another caller started it meanwhile
    m_bStop.store(false, std::memory_order_release);
    m_bRunning = true;
    try {
        // The new thread blocks on m_mutexState in ThreadProc until this call lets go of it, so
        // run cannot start before m_thread is set.
        m_thread = std::thread(&CKIVThread::ThreadProc, this);
    } catch (const std::system_error& e) {
        KIV_LOG(0, "---Error--- the thread could not be created: %s", e.what());
        m_bRunning = false;
        m_bStop.store(true, std::memory_order_release);
        return -1;
    }
    return 0;
}

int CKIVThread::StartInPool(const std::shared_ptr<CKIVThread>& self) {
    if (self.get() != this) return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        if (m_bRunning) {
            if (!IsStop()) {
                KIV_LOG(0, "---Error--- the thread is running already, not started twice!");
                return -1;
            }
            // m_bStop stays true here so that the old run still ends; RunAndFinish clears it when
            // it takes m_spRestart. A Stop before then empties m_spRestart, and the restart is
            // dropped.
            m_spRestart = self;
            return 0;
        }
        m_bStop.store(false, std::memory_order_release);
        m_bRunning = true;
    }
    return HandToPool(self);
}

int CKIVThread::HandToPool(const std::shared_ptr<CKIVThread>& self) {
    std::shared_ptr<CThreadPool> pool = CThreadPool::GetInstance();
    if (pool->AddTask(self) == 0) return 0;
    std::lock_guard<std::mutex> lock(m_mutexState);
    m_bRunning = false;
    m_bStop.store(true, std::memory_order_release);
    m_cvState.notify_all();
    return -1;
}

std::shared_ptr<CKIVThread> CKIVThread::StopLocked() {
    m_bStop.store(true, std::memory_order_release);
    return std::move(m_spRestart);
}

void CKIVThread::StopWait() {
    std::thread thread;
    std::shared_ptr<CKIVThread> cancelled;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        cancelled = StopLocked();
        // Taken out under the lock but joined without it, because the ending run needs
        // m_mutexState to mark itself finished. A second caller meanwhile finds m_thread empty and
        // returns without waiting.
        thread = std::move(m_thread);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // the run ends when it returns to its loop test
    } else {
        thread.join();
    }
}

void CKIVThread::Stop() {
    std::shared_ptr<CKIVThread> cancelled;
    std::lock_guard<std::mutex> lock(m_mutexState);
    cancelled = StopLocked();
}

bool CKIVThread::WaitRunEnd(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutexState);
    if (m_bRunning && m_runThread == std::this_thread::get_id()) return false;
    return m_cvState.wait_for(lock, timeout, [this] { return !m_bRunning; });
}

bool CKIVThread::IsRunning() const {
    std::lock_guard<std::mutex> lock(m_mutexState);
    return m_bRunning;
}

bool CKIVThread::InRunThread() const {
    std::lock_guard<std::mutex> lock(m_mutexState);
    return m_bRunning && m_runThread == std::this_thread::get_id();
}

void CKIVThread::RunAndFinish(const std::function<void()>* releaseSlot) {
    try {
        run();
    } catch (const std::exception& e) {
        KIV_LOG(0, "---Exception--- %s", e.what());
    } catch (...) {
        KIV_LOG(0, "---Exception--- unknown");
    }
    std::shared_ptr<CKIVThread> restart;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        if (releaseSlot) (*releaseSlot)();
        restart = std::move(m_spRestart);
        m_runThread = std::thread::id();
        if (restart) {
            // Still counted as running: it goes straight to the pool.
            m_bStop.store(false, std::memory_order_release);
        } else {
            // Last touch of the object by this run: a waiter may destroy it once the lock is free.
            m_bRunning = false;
            // Notified under the lock: a waiter cannot return from its wait, and destroy
            // m_cvState, until this thread has let go of the mutex.
            m_cvState.notify_all();
        }
    }
    // Without a restart the object may be gone by now, so only the local pointer is tested.
    if (restart) restart->HandToPool(restart);
}

void CKIVThread::ThreadProc(CKIVThread* thread) {
    if (!thread) return;
    {
        std::lock_guard<std::mutex> lock(thread->m_mutexState);
        thread->m_runThread = std::this_thread::get_id();
    }
    thread->RunAndFinish(nullptr);
}

void CKIVThread::RunFromPool(const std::function<void()>& releaseSlot) {
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        m_runThread = std::this_thread::get_id();
    }
    RunAndFinish(&releaseSlot);
}

void CKIVThread::PoolTaskDropped() {
    std::shared_ptr<CKIVThread> cancelled;
    std::lock_guard<std::mutex> lock(m_mutexState);
    m_bRunning = false;
    cancelled = StopLocked();
    m_cvState.notify_all();
}

void CKIVThread::Sleep(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Wall-clock time: it can jump when the system clock is set, so the difference of two values may
// be negative.
int64_t CKIVThread::GetCurrentTimeMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
