// Holder of a manager singleton: created on first use, deleted by UnInstance, replaceable by
// tests (a recording fake derived from the manager) through Replace.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class KIVInstance {
public:
    static T* Get() {
        std::lock_guard<std::mutex> lock(Mutex());
        if (!Slot()) Slot().reset(new T());
        return Slot().get();
    }
    // The instance if there is one, without creating it.
    static T* Peek() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Slot().get();
    }
    // Runs `fn` with the instance (null when there is none) under the holder's lock, so that it
    // cannot be deleted meanwhile; never creates it. `fn` must be short and take no other lock
    // of this holder.
    template <class Fn>
    static auto With(Fn fn) {
        std::lock_guard<std::mutex> lock(Mutex());
        return fn(Slot().get());
    }
    // Deletes the instance. The object is destroyed outside the lock, so its destructor may
    // reach other singletons (or this one's Peek) without deadlocking.
    static void Release() {
        std::unique_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(Mutex());
            old = std::move(Slot());
        }
    }
    static void Replace(std::unique_ptr<T> instance) {
        std::unique_ptr<T> old;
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
    static std::unique_ptr<T>& Slot() {
        static std::unique_ptr<T> slot;
        return slot;
    }
};
