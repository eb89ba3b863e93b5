// A callback from a lower object (a connection, a sender, an element) into an owner that may go
// away. The owner sets it; the lower object calls it from any thread; before the owner goes, it
// calls Reset(), which clears the callback and returns only when no delivery is still running on
// another thread. A delivery running on the caller's own thread (an owner that resets from inside
// its own callback) is not waited for, so that case cannot deadlock.
//
// Wrap each callback an owner registers in one of these, once:
//   SyncCallback<void(int)> m_onEvent;  m_onEvent.Set([this](int e) { OnEvent(e); });
//   m_onEvent(5);   // delivered, or dropped once Reset() has run
// A lower object that may outlive its owner gets a std::function holding a
// std::shared_ptr<SyncCallback> that the owner resets before it goes.
// Deliveries may run at the same time on several threads; the callback must allow that.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

template <class Signature>
class SyncCallback;

template <class R, class... Args>
class SyncCallback<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;
    // What a call answers: whether it was delivered (void callbacks), or the callback's result
    // when it was delivered and a default-constructed R when it was not.
    using Result = std::conditional_t<std::is_void_v<R>, bool, R>;

    SyncCallback() = default;
    SyncCallback(const SyncCallback&) = delete;
    SyncCallback& operator=(const SyncCallback&) = delete;
    ~SyncCallback() { Reset(); }

    void Set(Function fn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fn = std::make_shared<Function>(std::move(fn));
    }

    // Clears the callback and waits until no delivery runs on another thread.
    void Reset() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_fn.reset();
        const std::thread::id self = std::this_thread::get_id();
        m_idle.wait(lock, [&] {
            for (const std::thread::id& id : m_running)
                if (id != self) return false;
            return true;
        });
    }

    bool IsSet() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fn != nullptr;
    }

    Result operator()(Args... args) { return Call(std::forward<Args>(args)...); }

    Result Call(Args... args) {
        std::shared_ptr<Function> fn;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_fn || !*m_fn) {
                if constexpr (std::is_void_v<R>) return false;
                else return Result{};
            }
            fn = m_fn;
            m_running.push_back(std::this_thread::get_id());
        }
        struct Leave {
            SyncCallback* self;
            ~Leave() { self->LeaveDelivery(); }
        } leave{this};
        if constexpr (std::is_void_v<R>) {
            (*fn)(std::forward<Args>(args)...);
            return true;
        } else {
            return (*fn)(std::forward<Args>(args)...);
        }
    }

private:
    void LeaveDelivery() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::thread::id self = std::this_thread::get_id();
            for (auto it = m_running.begin(); it != m_running.end(); ++it) {
                if (*it == self) {
                    m_running.erase(it);
                    break;
                }
            }
        }
        m_idle.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::shared_ptr<Function> m_fn;
    std::vector<std::thread::id> m_running;  // one entry per delivery in progress
};
