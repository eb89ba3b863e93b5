// The thread base and the worker pool: one run per object at a time, reuse of idle workers,
// shutdown that waits for runs and never joins its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVLog.h"
#include "common/KIVThread.h"
#include "common/ThreadPool.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::WaitUntil;

// Records every run: how many, on which threads, and how many ran at the same time. A run can
// be held at its end (after it saw the stop flag) to keep it winding down.
class Probe : public CKIVThread {
public:
    ~Probe() override {
        releaseExit = true;
        StopWait();
        WaitRunEnd(10s);
    }

    void run() override {
        int now = ++active;
        int seen = maxActive.load();
        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        ++runs;
        while (!IsStop()) Sleep(1);
        if (holdExit) {
            inExitGate = true;
            WaitUntil([this] { return releaseExit.load(); });
            inExitGate = false;
        }
        --active;
        ++returned;
    }

    std::thread::id Thread(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        return index < threads.size() ? threads[index] : std::thread::id();
    }

    std::atomic<int> active{0}, maxActive{0}, runs{0}, returned{0};
    std::atomic<bool> holdExit{false}, releaseExit{false}, inExitGate{false};

private:
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override {
        CThreadPool::UnInstance();
        EXPECT_TRUE(kivtest::ThreadCountReturnsTo(m_baseThreads));
    }
    int m_baseThreads = kivtest::ThreadBaseline();
};

TEST_F(PoolTest, StartOnARunningObjectJoinsTheFirstThreadAndRunsAFreshOne) {
    Probe probe;
    testing::internal::CaptureStdout();
    ASSERT_EQ(probe.Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.runs == 1; }));
    ASSERT_EQ(probe.Start(), 0);
    // The first thread was joined before the second started.
    EXPECT_EQ(probe.returned, 1);
    ASSERT_TRUE(WaitUntil([&] { return probe.runs == 2; }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("m_thread.get_id() != std::thread::id(), begin stopwait..."), std::string::npos) << out;
    EXPECT_NE(out.find("m_thread.get_id() != std::thread::id(), stopwait succeed!"), std::string::npos) << out;
    EXPECT_EQ(probe.maxActive, 1);
    probe.StopWait();
    EXPECT_EQ(probe.returned, 2);
    EXPECT_FALSE(probe.IsRunning());
}

TEST_F(PoolTest, ConcurrentRunsGetOneWorkerEachAndAnIdleWorkerIsReused) {
    std::vector<std::shared_ptr<Probe>> probes;
    for (int i = 0; i < 3; ++i) {
        probes.push_back(std::make_shared<Probe>());
        ASSERT_EQ(probes.back()->StartInPool(probes.back()), 0);
    }
    for (auto& p : probes) ASSERT_TRUE(WaitUntil([&] { return p->runs == 1; }));
    EXPECT_EQ(CThreadPool::GetInstance()->ControllerCount(), 3u);
    for (auto& p : probes) p->Stop();
    for (auto& p : probes) ASSERT_TRUE(p->WaitRunEnd(10s));

    auto fourth = std::make_shared<Probe>();
    ASSERT_EQ(fourth->StartInPool(fourth), 0);
    ASSERT_TRUE(WaitUntil([&] { return fourth->runs == 1; }));
    EXPECT_EQ(CThreadPool::GetInstance()->ControllerCount(), 3u);
    EXPECT_EQ(fourth->Thread(0), probes[0]->Thread(0)) << "the first idle worker takes the task";
}

TEST_F(PoolTest, UnInstanceStopsARunningTaskAndReturnsAfterItsRun) {
    auto probe = std::make_shared<Probe>();
    ASSERT_EQ(probe->StartInPool(probe), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe->runs == 1; }));
    CThreadPool::UnInstance();
    EXPECT_TRUE(probe->IsStop());
    EXPECT_EQ(probe->returned, 1);
    EXPECT_FALSE(probe->IsRunning());
    // A later start creates a new pool.
    ASSERT_EQ(probe->StartInPool(probe), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe->runs == 2; }));
}

TEST_F(PoolTest, RestartWhileTheStoppedRunWindsDownNeverRunsTheObjectTwice) {
    auto probe = std::make_shared<Probe>();
    probe->holdExit = true;
    ASSERT_EQ(probe->StartInPool(probe), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe->runs == 1; }));
    probe->Stop();
    ASSERT_TRUE(WaitUntil([&] { return probe->inExitGate.load(); }));

    // The old run has not returned yet: the start is taken, but not as a second thread.
    EXPECT_EQ(probe->StartInPool(probe), 0);
    EXPECT_EQ(probe->runs, 1);
    probe->holdExit = false;
    probe->releaseExit = true;
    ASSERT_TRUE(WaitUntil([&] { return probe->runs == 2; }));
    EXPECT_FALSE(probe->IsStop());
    EXPECT_EQ(probe->maxActive, 1);
    EXPECT_EQ(CThreadPool::GetInstance()->ControllerCount(), 1u);

    // A start while it runs is refused and leaves the run alone.
    EXPECT_EQ(probe->StartInPool(probe), -1);
    EXPECT_FALSE(probe->IsStop());
    EXPECT_EQ(probe->runs, 2);

    probe->Stop();
    ASSERT_TRUE(probe->WaitRunEnd(10s));
    EXPECT_EQ(probe->maxActive, 1);
}

// A run that stops its own object, and one that shuts the whole pool down: neither may join the
// thread it runs on.
class SelfStopper : public CKIVThread {
public:
    explicit SelfStopper(bool releasePool) : m_releasePool(releasePool) {}
    ~SelfStopper() override { StopWait(); }
    void run() override {
        if (m_releasePool) {
            CThreadPool::UnInstance();
        } else {
            StopWait();
        }
        while (!IsStop()) Sleep(1);
        ++returned;
    }
    std::atomic<int> returned{0};

private:
    bool m_releasePool;
};

TEST_F(PoolTest, StopFromInsideTheRunDoesNotJoinItsOwnThread) {
    struct Row {
        const char* name;
        bool pooled;
        bool releasePool;
    };
    for (const Row& row : {Row{"StopWait on the own thread", false, false},
                           Row{"StopWait on a pooled thread", true, false},
                           Row{"pool released from a pooled run", true, true}}) {
        SCOPED_TRACE(row.name);
        auto stopper = std::make_shared<SelfStopper>(row.releasePool);
        ASSERT_EQ(row.pooled ? stopper->StartInPool(stopper) : stopper->Start(), 0);
        ASSERT_TRUE(stopper->WaitRunEnd(10s));
        EXPECT_EQ(stopper->returned, 1);
    }
}

class Thrower : public CKIVThread {
public:
    ~Thrower() override { StopWait(); }
    void run() override {
        ++runs;
        throw std::runtime_error("worker failure");
    }
    std::atomic<int> runs{0};
};

TEST_F(PoolTest, AThrowingRunIsLoggedAndItsWorkerTakesTheNextTask) {
    kivtest::LogCapture log;

    auto thrower = std::make_shared<Thrower>();
    ASSERT_EQ(thrower->StartInPool(thrower), 0);
    ASSERT_TRUE(thrower->WaitRunEnd(10s));
    EXPECT_EQ(thrower->runs, 1);
    auto probe = std::make_shared<Probe>();
    ASSERT_EQ(probe->StartInPool(probe), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe->runs == 1; }));
    EXPECT_EQ(CThreadPool::GetInstance()->ControllerCount(), 1u);

    EXPECT_NE(log.Text().find("---Exception--- worker failure"), std::string::npos);
}

// Many threads start and stop the same objects in every way, while the pool is released and
// re-created underneath them. No object may ever run twice at once, and nothing is left running.
TEST_F(PoolTest, StartsAndStopsFromManyThreadsKeepOneRunPerObject) {
    constexpr int kObjects = 4;
    constexpr int kWorkers = 6;
    constexpr int kOpsPerWorker = 150;
    std::vector<std::shared_ptr<Probe>> probes;
    for (int i = 0; i < kObjects; ++i) probes.push_back(std::make_shared<Probe>());

    std::atomic<bool> done{false};
    std::thread poolCycler([&] {
        for (int i = 0; i < 40 && !done; ++i) {
            CThreadPool::GetInstance();
            std::this_thread::sleep_for(2ms);
            CThreadPool::UnInstance();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(1234 + w);
            for (int op = 0; op < kOpsPerWorker; ++op) {
                auto& p = probes[random() % kObjects];
                switch (random() % 5) {
                    case 0: p->StartInPool(p); break;
                    case 1: p->Start(); break;
                    case 2: p->Stop(); break;
                    case 3: p->StopWait(); break;
                    case 4: p->WaitRunEnd(1ms); break;
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    done = true;
    poolCycler.join();

    for (auto& p : probes) p->StopWait();
    CThreadPool::UnInstance();
    for (auto& p : probes) {
        EXPECT_TRUE(p->WaitRunEnd(10s));
        EXPECT_LE(p->maxActive, 1);
        EXPECT_EQ(p->active, 0);
        EXPECT_EQ(p->runs, p->returned);
    }
}

}  // namespace
