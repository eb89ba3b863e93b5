/*
 * Implements events as heap objects whose addresses serve as handles, all registered in one
 * process-wide table. Each operation takes the table's lock and looks the handle up among the live
 * events before touching it. Setting or closing an event wakes all waiters, and each one then
 * checks its own handles again. A single wait is a wait on an array of one.
 */
#include "platform/Synch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/Machine.h"
#include "platform/SystemInfo.h"

namespace {

constexpr DWORD kErrorInvalidHandle = 6;  // ERROR_INVALID_HANDLE

struct Event {
    bool manualReset = false;
    bool signalled = false;
};

// One lock and one condition for every event: a wait for any of several events is then one
// predicate over their states.
struct EventTable {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<Event*> live;
};

// Built on first use, so events can be created even while other static objects are being
// initialised.
EventTable& Table() {
    static EventTable table;
    return table;
}

// The caller must hold the table's mutex. The pointer is only compared, never dereferenced, until
// it is found in the live set, so an unknown handle gives null.
Event* Find(EventTable& table, HANDLE handle) {
    auto* event = static_cast<Event*>(handle);
    return table.live.count(event) ? event : nullptr;
}

}  // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (kivsim::detail::TakeFailure("CreateEventW")) return nullptr;
    if (name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* event = new Event{manualReset != FALSE, initialState != FALSE};
    EventTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.live.insert(event);
    return event;
}

namespace {

BOOL SetSignalled(HANDLE handle, bool signalled) {
    EventTable& table = Table();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        Event* event = Find(table, handle);
        if (!event) {
            SetLastError(kErrorInvalidHandle);
            return FALSE;
        }
        event->signalled = signalled;
    }
    // All waiters share one condition, so waking just one might pick a thread waiting for a
    // different event. A reset can end no wait and wakes nobody.
    if (signalled) table.changed.notify_all();
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE handle) { return SetSignalled(handle, true); }

BOOL ResetEvent(HANDLE handle) { return SetSignalled(handle, false); }

BOOL CloseHandle(HANDLE handle) {
    EventTable& table = Table();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        Event* event = Find(table, handle);
        if (!event) {
            SetLastError(kErrorInvalidHandle);
            return FALSE;
        }
        table.live.erase(event);
        delete event;
    }
    // A waiter on the closed event finds it gone.
    table.changed.notify_all();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (kivsim::detail::TakeFailure("WaitForMultipleObjects")) return WAIT_FAILED;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    EventTable& table = Table();
    std::unique_lock<std::mutex> lock(table.mutex);
    DWORD result = WAIT_TIMEOUT;
    auto ready = [&] {
        // The lowest index wins: if handles 0 and 1 are both signalled, the result is
        // WAIT_OBJECT_0 and event 1 stays signalled for a later wait.
        for (DWORD i = 0; i < count; ++i) {
            Event* event = Find(table, handles[i]);
            if (!event) {
                SetLastError(kErrorInvalidHandle);
                result = WAIT_FAILED;
                return true;
            }
            if (event->signalled) {
                // Happens under the lock, so one signal of an auto-reset event releases only one
                // waiter.
                if (!event->manualReset) event->signalled = false;
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    // INFINITE needs its own branch; taken as milliseconds it would end after about 49.7 days.
    if (milliseconds == INFINITE) {
        table.changed.wait(lock, ready);
    } else {
        // The predicate is checked before sleeping, so a timeout of 0 polls the events. If it
        // stays false, result keeps its initial WAIT_TIMEOUT.
        table.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
    }
    return result;
}

namespace kivsim {

int LiveEvents() {
    EventTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    return static_cast<int>(table.live.size());
}

}  // namespace kivsim
