/*
 * Exercises the promise an owner relies on when it is destroyed: once Reset returns, no delivery
 * is running and none will begin. The tests go from plain use on one thread, to a Reset held up by
 * a delivery elsewhere, to a Reset made inside the callback, and end with two threads delivering
 * in a loop while the owner is freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/SyncCallback.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

TEST(SyncCallbackTest, DeliversUntilResetAndReportsWhetherItDelivered) {
    SyncCallback<void(int)> cb;
    int sum = 0;
    // A void callback answers whether it ran; one with a result answers that result, or 0 when
    // nothing is set.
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
    // The delivery is still held by release, so Reset has to be blocked for all of these roughly
    // 20 ms.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(resetReturned.load());
        std::this_thread::sleep_for(1ms);
    }
    // This must come before the joins, or the callback would loop forever and both threads with
    // it.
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
    // The delivery that resets itself still counts as delivered; the next call finds nothing set.
    EXPECT_TRUE(cb());
    EXPECT_FALSE(cb());
    EXPECT_EQ(calls, 1);
}

TEST(SyncCallbackTest, ConcurrentDeliveriesAndResetNeverTouchAGoneOwner) {
    for (int round = 0; round < 50; ++round) {
        // The owner counts deliveries as they begin and as they end; each lasts a few yields so
        // that one is usually running when Reset comes.
        struct Owner {
            std::atomic<int> begun{0}, ended{0};
        };
        auto owner = std::make_unique<Owner>();
        SyncCallback<void()> cb;
        // The callback holds a plain pointer, which does not keep the owner alive, so only Reset
        // protects it.
        Owner* raw = owner.get();
        cb.Set([raw] {
            raw->begun.fetch_add(1);
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
            raw->ended.fetch_add(1);
        });
        std::atomic<bool> stop{false};
        std::atomic<bool> resetDone{false};
        std::atomic<int> triedAfterReset{0}, deliveredAfterReset{0};
        auto deliver = [&] {
            while (!stop) {
                // Read before the call: a delivery that began before Reset may rightly return true
                // while the flag is being set.
                const bool wasReset = resetDone.load();
                const bool delivered = cb();
                if (wasReset) {
                    ++triedAfterReset;
                    if (delivered) ++deliveredAfterReset;
                }
            }
        };
        std::thread t1(deliver);
        std::thread t2(deliver);
        EXPECT_TRUE(kivtest::WaitUntil([&] { return raw->begun.load() >= 20; }));
        cb.Reset();
        resetDone = true;
        // Reset returned: nothing is running and nothing may begin, so both counts stay put.
        const int begun = raw->begun.load();
        const int ended = raw->ended.load();
        EXPECT_EQ(begun, ended) << "a delivery was still running after Reset returned";
        // Without proof that the threads kept trying, the unchanged count below could just mean
        // they had not run.
        EXPECT_TRUE(kivtest::WaitUntil([&] { return triedAfterReset.load() >= 1000; }));
        EXPECT_EQ(raw->begun.load(), begun) << "a delivery began after Reset returned";
        // The owner goes while both threads are still calling cb, which is the case under test;
        // stopping them first would hide a late delivery.
        owner.reset();  // ASan reports a use after free if a delivery were still running
        stop = true;
        t1.join();
        t2.join();
        EXPECT_EQ(deliveredAfterReset.load(), 0);
    }
}
