// Pieces both simulated RTC engines share: the ordered call journal with programmable results,
// and the engine's own event thread. Neither calls out while holding its own lock, so a handler
// may call the engine again and a host callback may call the exports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BlockingQueue.h"

namespace kivsim::rtcsim {

// Every operation of an engine, in call order, as "name(arguments)". Results are 0 unless a test
// programs another value for an operation, for every call or for the next N calls.
class CallJournal {
public:
    // Records the call and answers its programmed result.
    int Call(const std::string& op, const std::string& args = std::string());
    std::vector<std::string> Entries() const;
    // The entries whose operation is `op`.
    std::vector<std::string> EntriesOf(const std::string& op) const;
    void SetResult(const std::string& op, int result);
    void FailNext(const std::string& op, int count, int result = -1);
    // Forgets entries and programmed results.
    void Reset();

private:
    struct Failure {
        int count = 0;
        int result = -1;
    };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
    std::map<std::string, int> m_results;
    std::map<std::string, Failure> m_failures;
};

// One thread per engine on which its callbacks run, in posting order. A task may be due later
// (a scripted answer after N ms); later tasks wait behind it, as events of one SDK thread do.
class EventThread {
public:
    EventThread();
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    void Post(std::function<void()> task, int delayMs = 0);
    // Waits until every task posted so far ran (or was dropped by Stop); false on timeout.
    bool Drain(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Drops tasks not yet run and joins the thread. Not from the thread itself.
    void Stop();
    bool IsEventThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    struct Task {
        std::chrono::steady_clock::time_point due;
        std::function<void()> fn;
    };
    void Run();
    bool WaitUntilDue(std::chrono::steady_clock::time_point due);

    BlockingQueue<Task> m_queue;
    std::atomic<uint64_t> m_posted{0};
    std::atomic<uint64_t> m_done{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
    std::thread m_thread;
};

// What the control side of each simulated engine keeps: its lock, the journal, the factory
// switch and the live engine (one at a time).
template <class Engine>
struct SimControl {
    std::mutex mutex;
    CallJournal journal;
    bool factoryFails = false;
    Engine* engine = nullptr;
    std::atomic<int> alive{0};

    // The factory: records its call; null while switched off, else a new live engine.
    Engine* Create(const std::string& name) {
        bool fails;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fails = factoryFails;
        }
        journal.Call(name, fails ? "fails" : "");
        if (fails) return nullptr;
        auto* created = new Engine;
        std::lock_guard<std::mutex> lock(mutex);
        engine = created;
        return created;
    }
    // An engine being destroyed stops being the live one.
    void Forget(Engine* gone) {
        std::lock_guard<std::mutex> lock(mutex);
        if (engine == gone) engine = nullptr;
    }
    void SetFactoryFails(bool fails) {
        std::lock_guard<std::mutex> lock(mutex);
        factoryFails = fails;
    }
    // `fn` with the live engine, or `none`. Engines are destroyed only by the API thread and
    // control calls come from the tests' thread, so the pointer read under the lock holds.
    template <class Fn, class R>
    R WithLive(Fn fn, R none) {
        Engine* live;
        {
            std::lock_guard<std::mutex> lock(mutex);
            live = engine;
        }
        return live ? fn(live) : none;
    }
};

// "a, b, c" from any streamable values.
std::string JoinArgs(std::initializer_list<std::string> args);
std::string Text(const char* text);  // "null" for null, else the text in quotes

}  // namespace kivsim::rtcsim
