// A process-wide set of values (delays, time-outs) that production reads as they are declared
// and that tests may replace: `struct MyTimings : TestableSettings<MyTimings> { int waitMs = 100; };`
// then MyTimings::Get() and MyTimings::SetForTest(...); SetForTest(MyTimings{}) restores them.
#pragma once

#include <mutex>

template <class T>
struct TestableSettings {
    static T Get() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Current();
    }
    // Tests only.
    static void SetForTest(const T& settings) {
        std::lock_guard<std::mutex> lock(Mutex());
        Current() = settings;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static T& Current() {
        static T settings;
        return settings;
    }
};
