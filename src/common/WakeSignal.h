// A worker's doorbell: producers and Stop ring it, the worker waits on it between passes instead
// of polling. A ring is kept until the next wait takes it, so one that comes while the worker is
// still busy (after it found nothing, before it waits) is not lost: that wait returns at once.
//
// The wait is bounded: a worker still passes through its loop at least once per `timeout`, which
// keeps whatever it checks on its own (flags, clocks) as it was.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class WakeSignal {
public:
    // Wakes the waiter (or the next wait).
    void Notify() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRung = true;
        }
        m_cv.notify_all();
    }

    // Until a ring or `timeout`; true when rung. Takes the ring.
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool rung = m_cv.wait_for(lock, timeout, [this] { return m_bRung; });
        m_bRung = false;
        return rung;
    }

    // Until a ring or the clock reaches `deadline`; true when rung. Takes the ring.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool rung = m_cv.wait_until(lock, deadline, [this] { return m_bRung; });
        m_bRung = false;
        return rung;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bRung = false;
};
