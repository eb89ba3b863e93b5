// The plays of a manager by id: ids run 1, 2, ..., 65534, then from the wrap id (0 or 1) on; a
// new play takes over an id still in use, and the manager stops the play it displaced. Every
// access holds one mutex; the plays themselves are called outside it.
#pragma once

#include <map>
#include <memory>
#include <mutex>

// The ids one or more registries hand out: 1, 2, ..., kMaxPlayId, wrapTo, wrapTo + 1, ...
class CPlayIdCounter {
public:
    static constexpr int kMaxPlayId = 0xFFFE;

    explicit CPlayIdCounter(int wrapTo) : m_iWrapTo(wrapTo) {}
    int Next() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_iCounter > kMaxPlayId) m_iCounter = m_iWrapTo;
        return m_iCounter;
    }
    // Tests: the counter the next id follows.
    void Set(int counter) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_iCounter = counter;
    }

private:
    std::mutex m_mutex;
    int m_iCounter = 0;
    const int m_iWrapTo;
};

template <class Play>
class CPlayRegistry {
public:
    // Ids from `counter`, which outlives the registry; registries that share one give no two of
    // their plays the same id while it has not wrapped.
    explicit CPlayRegistry(CPlayIdCounter& counter) : m_counter(counter) {}
    CPlayRegistry(const CPlayRegistry&) = delete;
    CPlayRegistry& operator=(const CPlayRegistry&) = delete;

    // Gives `play` the next id; the play that had that id, if any, is handed back in `displaced`.
    int Add(std::shared_ptr<Play> play, std::shared_ptr<Play>& displaced) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int id = m_counter.Next();
        auto& slot = m_map[id];
        displaced = std::move(slot);
        slot = std::move(play);
        return id;
    }
    // The next id without entering a play under it, for a manager that stops the play still
    // holding the id before the new one enters (so nothing the old one reports while it stops
    // carries the new play's id): NextId, Take, then Put.
    int NextId() { return m_counter.Next(); }
    void Put(int id, std::shared_ptr<Play> play) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_map[id] = std::move(play);
    }
    std::shared_ptr<Play> Find(int id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(id);
        return it == m_map.end() ? nullptr : it->second;
    }
    // `fn(play)` outside the lock, or `missing` when the id is not in use.
    template <class R, class Fn>
    R With(int id, R missing, Fn fn) {
        std::shared_ptr<Play> play = Find(id);
        return play ? static_cast<R>(fn(*play)) : missing;
    }
    // Takes the play out; null when the id is not in use.
    std::shared_ptr<Play> Take(int id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(id);
        if (it == m_map.end()) return nullptr;
        std::shared_ptr<Play> play = std::move(it->second);
        m_map.erase(it);
        return play;
    }
    // Takes the play out only if it is still the one under the id.
    void Remove(int id, const std::shared_ptr<Play>& play) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(id);
        if (it != m_map.end() && it->second == play) m_map.erase(it);
    }
    std::map<int, std::shared_ptr<Play>> TakeAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_map);
    }
    // Tests: the counter the next id follows.
    void SetCounter(int counter) { m_counter.Set(counter); }

private:
    std::mutex m_mutex;
    std::map<int, std::shared_ptr<Play>> m_map;
    CPlayIdCounter& m_counter;
};
