#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/BlockingQueue.h"

using namespace std::chrono_literals;

TEST(BlockingQueueTest, KeepsOrderAndDropsTheOldestWhenFull) {
    BlockingQueue<int> q(3);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.Push(i));
    EXPECT_EQ(q.Size(), 3u);
    EXPECT_EQ(q.Dropped(), 2u);
    std::vector<int> got;
    while (auto v = q.TryPop()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
}

TEST(BlockingQueueTest, PopTimesOutOnAnEmptyQueueAndStopWakesEveryWaiter) {
    BlockingQueue<int> q;
    EXPECT_FALSE(q.Pop(5ms).has_value());

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (!q.Pop(std::chrono::minutes(5)).has_value()) ++woken;
        });
    q.Stop();
    for (auto& t : waiters) t.join();  // would hang for minutes if Stop woke only one
    EXPECT_EQ(woken.load(), 4);
    EXPECT_FALSE(q.Push(1));
    q.Restart();
    EXPECT_TRUE(q.Push(1));
}

TEST(BlockingQueueTest, ItemsQueuedBeforeStopCanStillBePoppedOrCleared) {
    BlockingQueue<int> q;
    q.Push(7);
    q.Push(8);
    q.Stop();
    EXPECT_EQ(q.Pop(1ms), 7);
    q.Clear();
    EXPECT_TRUE(q.Empty());
}

namespace {
// Keeps at most `limit` even numbers' worth of "bytes" (the value), refuses negatives.
struct SumPolicy : BlockingQueue<int>::Policy {
    int sum = 0;
    int limit = 10;
    bool Admit(std::list<int>&, const int& v) override { return v >= 0; }
    void Trim(std::list<int>& items) override {
        sum += items.back();
        while (sum > limit) {
            sum -= items.front();
            items.pop_front();
        }
    }
    void Popped(const int& v) override { sum -= v; }
    void Cleared() override { sum = 0; }
};
}  // namespace

TEST(BlockingQueueTest, APolicyAdmitsTrimsAndAccountsUnderTheQueueLock) {
    BlockingQueue<int> q(static_cast<std::size_t>(-1), std::make_unique<SumPolicy>());
    auto sum = [&] { return q.WithPolicy([](const auto* p) { return static_cast<const SumPolicy*>(p)->sum; }); };
    EXPECT_FALSE(q.Push(-1));
    for (int v : {4, 4, 4}) q.Push(v);  // the third push trims the first
    EXPECT_EQ(q.Size(), 2u);
    EXPECT_EQ(sum(), 8);
    EXPECT_EQ(q.TryPop(), 4);
    EXPECT_EQ(sum(), 4);
    q.Clear();
    EXPECT_EQ(sum(), 0);
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
    BlockingQueue<int> q;
    constexpr int kPerProducer = 5000;
    std::atomic<long> total{0};
    std::atomic<int> popped{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p)
        threads.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i) q.Push(i);
        });
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&] {
            while (popped.load() < 4 * kPerProducer) {
                if (auto v = q.Pop(10ms)) {
                    total += *v;
                    ++popped;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}
