#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/BlockingQueue.h"
#include "support/TestSupport.h"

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

namespace {
// The scheduler state of one thread of this process ('R' running, 'S' sleeping, ...), from
// /proc/self/task/<tid>/stat; 0 when it cannot be read.
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');  // the name in parentheses may hold anything
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}
}  // namespace

TEST(BlockingQueueTest, PopTimesOutOnAnEmptyQueueAndStopWakesEveryWaiter) {
    BlockingQueue<int> q;
    EXPECT_FALSE(q.Pop(5ms).has_value());

    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::atomic<pid_t>> tids(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&, i] {
            tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
            if (!q.Pop(std::chrono::minutes(5)).has_value()) ++woken;
        });
    // Every waiter asleep at once: none can hold the queue's lock then (a holder runs), so each
    // sleeps in the pop's wait, and a Stop that woke only one would leave the others there.
    EXPECT_TRUE(kivtest::WaitUntil([&] {
        for (auto& tid : tids)
            if (tid == 0 || ThreadState(tid) != 'S') return false;
        return true;
    }));
    q.Stop();
    const bool allWoke = kivtest::WaitUntil([&] { return woken == kWaiters; }, 1s);
    EXPECT_TRUE(allWoke) << woken.load() << " of " << kWaiters << " waiters returned after Stop";
    if (!allWoke) {  // release the ones left waiting, so that the joins below do not hang
        q.Restart();
        for (int i = 0; i < kWaiters; ++i) q.Push(i);
        q.Stop();
    }
    for (auto& t : waiters) t.join();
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
