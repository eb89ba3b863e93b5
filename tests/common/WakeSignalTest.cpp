#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/WakeSignal.h"

using namespace std::chrono_literals;

// A ring that comes before the wait is kept for it, and taken by it.
TEST(WakeSignalTest, KeepsARingForTheNextWaitOnly) {
    WakeSignal wake;
    EXPECT_FALSE(wake.WaitFor(1ms));
    wake.Notify();
    wake.Notify();
    EXPECT_TRUE(wake.WaitFor(0ms));
    EXPECT_FALSE(wake.WaitFor(1ms));
    wake.Notify();
    EXPECT_TRUE(wake.WaitUntil(std::chrono::steady_clock::now()));
    EXPECT_FALSE(wake.WaitUntil(std::chrono::steady_clock::now() + 1ms));
}

// A waiter with a long bound is woken by a ring from another thread, not by its bound.
TEST(WakeSignalTest, ARingWakesAWaiterBeforeItsBound) {
    WakeSignal wake;
    std::atomic<bool> waiting{false};
    std::thread ringer([&] {
        while (!waiting) std::this_thread::sleep_for(1ms);
        wake.Notify();
    });
    waiting = true;
    EXPECT_TRUE(wake.WaitFor(60s));
    ringer.join();
}
