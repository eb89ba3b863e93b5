// The queue between threads: bounded, a timed pop, a stop that wakes every waiter, and an
// optional policy that decides what to admit and what to drop when the queue grows. The
// mirroring display sink keeps a list of its own: it thins a long backlog as a frame is taken,
// answers the backlog it saw, and waits on its WakeSignal, none of which this queue offers.
//
// Without a policy the queue holds at most `capacity` items and drops the oldest to make room
// for a new one (live media: the newest matters most). A policy replaces that rule: it sees the
// items under the queue's lock before an item is admitted, after it was appended, and when items
// leave, so it can keep its own accounting (bytes, kinds) without a second lock.
//
// Stop() wakes every waiter and refuses pushes until Restart(); items already queued can still
// be popped (a consumer that wants them gone calls Clear()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

template <class T>
class BlockingQueue {
public:
    using Items = std::list<T>;

    // What a policy may do; every call runs under the queue's lock.
    struct Policy {
        virtual ~Policy() = default;
        // Before `item` is appended; false refuses it (Push answers false).
        virtual bool Admit(Items& items, const T& item) {
            (void)items;
            (void)item;
            return true;
        }
        // After an item was appended: drop what must go (and account for it).
        virtual void Trim(Items& items) { (void)items; }
        // An item left the queue through Pop.
        virtual void Popped(const T& item) { (void)item; }
        // The queue was emptied by Clear.
        virtual void Cleared() {}
    };

    explicit BlockingQueue(std::size_t capacity = static_cast<std::size_t>(-1),
                           std::unique_ptr<Policy> policy = nullptr)
        : m_capacity(capacity), m_policy(std::move(policy)) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Appends and wakes one waiter. False when stopped or refused by the policy. Without a
    // policy a full queue drops its oldest item first (counted in Dropped()).
    bool Push(T item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped) return false;
            if (m_policy) {
                if (!m_policy->Admit(m_items, item)) return false;
                m_items.push_back(std::move(item));
                m_policy->Trim(m_items);
            } else {
                if (m_capacity == 0) return false;
                while (m_items.size() >= m_capacity) {
                    m_items.pop_front();
                    ++m_dropped;
                }
                m_items.push_back(std::move(item));
            }
        }
        m_cv.notify_one();
        return true;
    }

    // The oldest item; waits up to `timeout` while the queue is empty and not stopped.
    std::optional<T> Pop(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, timeout, [this] { return m_stopped || !m_items.empty(); });
        return PopLocked();
    }
    // The oldest item without waiting.
    std::optional<T> TryPop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return PopLocked();
    }

    void Clear() {
        Items gone;  // destroyed outside the lock: an item's destructor may take other locks
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            gone.swap(m_items);
            if (m_policy) m_policy->Cleared();
        }
    }
    // Refuses pushes and wakes every waiter.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_cv.notify_all();
    }
    void Restart() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = false;
    }

    std::size_t Size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }
    bool Empty() const { return Size() == 0; }
    // Items dropped by the capacity rule (a policy counts its own).
    std::size_t Dropped() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }

    // Runs `fn(policy)` under the queue's lock, for reading a policy's accounting.
    template <class Fn>
    auto WithPolicy(Fn fn) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn(static_cast<const Policy*>(m_policy.get()));
    }

private:
    std::optional<T> PopLocked() {
        if (m_items.empty()) return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        if (m_policy) m_policy->Popped(*item);
        return item;
    }

    const std::size_t m_capacity;
    std::unique_ptr<Policy> m_policy;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    Items m_items;
    std::size_t m_dropped = 0;
    bool m_stopped = false;
};
