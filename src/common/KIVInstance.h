// Holder of a singleton: created on first use, released by UnInstance, replaceable by tests (a
// recording fake derived from the manager) through Replace. Every process-wide object of the
// library is held here, in one of two ways:
//
// - Get, Peek, With, Take, Release, ReleaseIf, Replace: the object is held by a shared pointer.
//   Get and Peek hand one out: a caller on another thread (the dispatcher asking the play
//   manager, a capture asking the device manager) keeps the object alive for its call even when
//   UnInit releases the singleton meanwhile; the last holder destroys it. One that is never
//   released is destroyed at process exit, before whatever its constructor brought up; one that
//   threads of other objects may still reach while statics are destroyed at exit declares
//   `static constexpr bool kHeldToProcessEnd = true;` and is then not destroyed at exit at all.
// - Lasting: the object is made on first use and never destroyed, for the few that must outlive
//   every other static (the buffer pools, which buffers destroyed at exit still return to).
//
// A type uses one of the two ways, never both.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class KIVInstance {
public:
    static std::shared_ptr<T> Get() {
        return Get([] { return std::make_shared<T>(); });
    }
    // As Get, with `make` building the instance when there is none: for a private constructor,
    // or a start step that must run once, before anyone else gets the object. `make` runs under
    // the holder's lock (it must not reach this holder); a null result leaves the holder empty.
    template <class Make>
    static std::shared_ptr<T> Get(Make make) {
        std::lock_guard<std::mutex> lock(Mutex());
        if (s_bSlotBuilt && Slot()) return Slot();
        // Built before the slot is first touched, so that at exit the slot (and the object) is
        // destroyed before the statics the constructor brought up, as a function-local static
        // would be.
        std::shared_ptr<T> instance = make();
        Store(instance);
        return instance;
    }
    // The instance if there is one, without creating it.
    static std::shared_ptr<T> Peek() {
        std::lock_guard<std::mutex> lock(Mutex());
        return s_bSlotBuilt ? Slot() : nullptr;
    }
    // Runs `fn` with the instance (null when there is none) under the holder's lock, so that it
    // cannot be deleted meanwhile; never creates it. `fn` must be short and take no other lock
    // of this holder.
    template <class Fn>
    static auto With(Fn fn) {
        std::lock_guard<std::mutex> lock(Mutex());
        return fn(s_bSlotBuilt ? Slot().get() : nullptr);
    }
    // Empties the holder and hands over what it held (null when nothing), for a release that
    // must stop the object before it goes.
    static std::shared_ptr<T> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        if (!s_bSlotBuilt) return nullptr;
        return std::move(Slot());
    }
    // Drops the singleton. The object is destroyed outside the lock (by the last holder), so its
    // destructor may reach other singletons (or this one's Peek) without deadlocking.
    static void Release() { Take(); }
    // Drops the singleton only while it is still `expected`, not one made anew meanwhile.
    static void ReleaseIf(const std::shared_ptr<T>& expected) {
        std::shared_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(Mutex());
            if (!s_bSlotBuilt || Slot() != expected) return;
            old = std::move(Slot());
        }
    }
    static void Replace(std::shared_ptr<T> instance) {
        std::shared_ptr<T> old;
        {
            std::lock_guard<std::mutex> lock(Mutex());
            if (s_bSlotBuilt) old = std::move(Slot());
            Store(std::move(instance));
        }
    }

    // The object that lives from its first use to the end of the process. A type with a private
    // constructor names KIVInstance<T> its friend.
    static T& Lasting() {
        static T* const instance = new T();
        return *instance;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    // Under Mutex(); the first call constructs the slot.
    static void Store(std::shared_ptr<T> instance) {
        Slot() = std::move(instance);
        s_bSlotBuilt = true;
    }
    static std::shared_ptr<T>& Slot() {
        if constexpr (requires { requires T::kHeldToProcessEnd; }) {
            static std::shared_ptr<T>* const slot = new std::shared_ptr<T>();
            return *slot;
        } else {
            static std::shared_ptr<T> slot;
            return slot;
        }
    }
    // Whether Slot() has been constructed; guarded by Mutex().
    static inline bool s_bSlotBuilt = false;
};
