#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/SyncCallback.h"

using namespace std::chrono_literals;

TEST(SyncCallbackTest, DeliversUntilResetAndReportsWhetherItDelivered) {
    SyncCallback<void(int)> cb;
    int sum = 0;
    EXPECT_FALSE(cb(1));
    cb.Set([&](int v) { sum += v; });
    EXPECT_TRUE(cb(2));
    cb.Reset();
    EXPECT_FALSE(cb(3));
    EXPECT_EQ(sum, 2);

    SyncCallback<int(int)> twice;
    EXPECT_EQ(twice(5), 0);
    twice.Set([](int v) { return 2 * v; });
    EXPECT_EQ(twice(5), 10);
}

TEST(SyncCallbackTest, ResetWaitsForADeliveryOnAnotherThread) {
    SyncCallback<void()> cb;
    std::atomic<bool> inside{false}, release{false}, finished{false};
    cb.Set([&] {
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    });
    std::thread deliverer([&] { cb(); });
    while (!inside) std::this_thread::sleep_for(1ms);
    std::atomic<bool> resetReturned{false};
    std::thread resetter([&] {
        cb.Reset();
        resetReturned = true;
        EXPECT_TRUE(finished.load());  // the owner may go now: nothing of it runs any more
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(resetReturned.load());
        std::this_thread::sleep_for(1ms);
    }
    release = true;
    deliverer.join();
    resetter.join();
    EXPECT_TRUE(resetReturned.load());
}

TEST(SyncCallbackTest, ResetFromInsideItsOwnDeliveryDoesNotWaitForItself) {
    SyncCallback<void()> cb;
    int calls = 0;
    cb.Set([&] {
        ++calls;
        cb.Reset();
    });
    EXPECT_TRUE(cb());
    EXPECT_FALSE(cb());
    EXPECT_EQ(calls, 1);
}

TEST(SyncCallbackTest, ConcurrentDeliveriesAndResetNeverTouchAGoneOwner) {
    for (int round = 0; round < 50; ++round) {
        auto owner = std::make_unique<std::atomic<int>>(0);
        SyncCallback<void()> cb;
        std::atomic<int>* raw = owner.get();
        cb.Set([raw] { raw->fetch_add(1); });
        std::atomic<bool> stop{false};
        std::thread t1([&] { while (!stop) cb(); });
        std::thread t2([&] { while (!stop) cb(); });
        std::this_thread::sleep_for(1ms);
        cb.Reset();
        owner.reset();  // ASan reports a use after free if a delivery were still running
        stop = true;
        t1.join();
        t2.join();
    }
}
