// Holder of a manager singleton: created on first use, released by UnInstance, replaceable by
// tests (a recording fake derived from the manager) through Replace.
//
// Get and Peek hand out a shared pointer: a caller on another thread (the dispatcher asking the
// play manager, a capture asking the device manager) keeps the object alive for its call even
// when UnInit releases the singleton meanwhile; the last holder destroys it.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class KIVInstance {
public:
    static std::shared_ptr<T> Get() {
        std::lock_guard<std::mutex> lock(Mutex());
        if (!Slot()) Slot() = std::make_shared<T>();
        return Slot();
    }
    // The instance if there is one, without creating it.
    static std::shared_ptr<T> Peek() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Slot();
    }
    // Runs `fn` with the instance (null when there is none) under the holder's lock, so that it
    // cannot be deleted meanwhile; never creates it. `fn` must be short and take no other lock
    // of this holder.
    template <class Fn>
    static auto With(Fn fn) {
        std::lock_guard<std::mutex> lock(Mutex());
        return fn(Slot().get());
    }
    // Drops the singleton. The object is destroyed outside the lock (by the last holder), so its
    // destructor may reach other singletons (or this one's Peek) without deadlocking.
    static void Release() { Replace(nullptr); }
    static void Replace(std::shared_ptr<T> instance) {
        std::shared_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(Mutex());
            old = std::move(Slot());
            Slot() = std::move(instance);
        }
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::shared_ptr<T>& Slot() {
        static std::shared_ptr<T> slot;
        return slot;
    }
};
