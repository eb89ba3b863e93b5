/*
 * Journals calls and answers them with scripted codes, and runs posted tasks on a separate thread.
 * The journal's methods share one mutex, and its readers return copies. Post and Run share a queue
 * and two counters, which Drain compares to see whether work is outstanding; tasks dropped at stop
 * count as done too.
 */
#include "platform/rtc/SimEngineCore.h"

namespace kivsim::rtcsim {

int CallJournal::Call(const std::string& op, const std::string& args) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(op + "(" + args + ")");
    // Counted failures win over the standing result: after FailNext(op, 2, -1), two calls return
    // -1 and the third returns the SetResult value, or 0 if none was set.
    auto failure = m_failures.find(op);
    if (failure != m_failures.end() && failure->second.count > 0) {
        --failure->second.count;
        return failure->second.result;
    }
    auto result = m_results.find(op);
    return result == m_results.end() ? 0 : result->second;
}

std::vector<std::string> CallJournal::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

std::vector<std::string> CallJournal::EntriesOf(const std::string& op) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& entry : m_entries) {
        // The bracket is part of the match, so "join" does not pick up "joinChannel(...)".
        if (entry.compare(0, op.size() + 1, op + "(") == 0) out.push_back(entry);
    }
    return out;
}

void CallJournal::SetResult(const std::string& op, int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results[op] = result;
}

void CallJournal::FailNext(const std::string& op, int count, int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures[op] = Failure{count, result};
}

void CallJournal::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
    m_results.clear();
    m_failures.clear();
}

EventThread::EventThread() : m_thread([this] { Run(); }) {}

EventThread::~EventThread() { Stop(); }

void EventThread::Post(std::function<void()> task, int delayMs) {
    if (m_stop.load()) return;
    // Counted before the push, or the thread could finish the task first and Drain could miss it.
    m_posted.fetch_add(1);
    if (!m_queue.Push(Task{std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(task)})) {
        m_done.fetch_add(1);
    }
}

// From inside a task this can only time out, as that task counts as done after it returns.
bool EventThread::Drain(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_done.load() < m_posted.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void EventThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // Set under the wait mutex so that WaitUntilDue cannot miss the wake-up between testing
        // the flag and sleeping.
        m_stop.store(true);
    }
    m_waitCv.notify_all();
    m_queue.Stop();
    if (m_thread.joinable() && !IsEventThread()) m_thread.join();
    while (m_queue.TryPop()) m_done.fetch_add(1);
}

bool EventThread::WaitUntilDue(std::chrono::steady_clock::time_point due) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    // True when the due time came, false when the stop flag ended the wait.
    return !m_waitCv.wait_until(lock, due, [this] { return m_stop.load(); });
}

void EventThread::Run() {
    while (!m_stop.load()) {
        auto task = m_queue.Pop(std::chrono::milliseconds(100));
        if (!task) continue;
        // Tasks run one at a time, so a popped task due in 500 ms holds up those still queued.
        if (WaitUntilDue(task->due)) task->fn();
        m_done.fetch_add(1);
    }
}

std::string JoinArgs(std::initializer_list<std::string> args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ", ";
        out += arg;
    }
    return out;
}

// Quotes set an empty string apart from a null pointer.
std::string Text(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }

}  // namespace kivsim::rtcsim
