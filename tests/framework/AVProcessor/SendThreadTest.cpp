#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "FakePublisher.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/SendThread.h"
#include "framework/AVProcessor/SendThreadMgr.h"
#include "support/TestSupport.h"

namespace {

using kivtest::FakeNetwork;
using kivtest::WaitUntil;

// An owner that records what its send thread reports and asks.
class RecordingOwner : public ISendThreadOwner {
public:
    int Callback(int id, int event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace_back(id, event);
        return 0;
    }
    bool IsStarted() override { return started.load(); }
    bool SetSendingIfStarted(CSendThread& thread) override {
        if (!started.load()) return false;
        thread.SetStatus(SENDER_SENDING_STATUS);
        return true;
    }
    int GetMultiPublishStatus() override { return 1; }
    void NotifyPublishResult() override { ++notified; }

    std::vector<std::pair<int, int>> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    std::atomic<bool> started{true};
    std::atomic<int> notified{0};

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, int>> m_events;
};

class SendThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeNetwork::Get().Install();
        PublishTimings timings;
        timings.retryPauseUnitMs = 1;
        timings.queueWaitMs = 5;
        PublishTimings::SetForTest(timings);
    }
    void TearDown() override {
        PublishTimings::SetForTest(PublishTimings{});
        FakeNetwork::Get().Reset();
    }
};

// A send thread reports to the owner it was made with, never to the manager singleton; once the
// owner is gone, a late event of its connection reaches nobody.
TEST_F(SendThreadTest, ReportsToItsOwnerOnly) {
    auto owner = std::make_shared<RecordingOwner>();
    auto thread = std::make_shared<CSendThread>(owner);
    thread->Init(10003, "rtmp://127.0.0.1:1935/live/o", nullptr);
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return owner->notified.load() == 1; }));
    EXPECT_EQ(thread->GetStatus(), SENDER_SENDING_STATUS);

    auto connection = FakeNetwork::Get().Latest("o");
    ASSERT_TRUE(connection);
    connection->Fire(4);
    EXPECT_EQ(owner->Events(), (std::vector<std::pair<int, int>>{{10003, 4}}));

    owner.reset();  // the last reference: the owner is gone
    connection->Fire(1);
    EXPECT_FALSE(CSendThreadMgr::Peek()) << "no manager was made on the way";
    thread->UnInit();
    connection->Fire(1);  // after UnInit the sender's route is closed as well
}

// A URL still connecting gives up once its owner says the publish stopped.
TEST_F(SendThreadTest, StopsTryingWhenTheOwnerStops) {
    kivtest::StreamScript script;
    script.connectResults = {-3, -3, -3, -3};
    auto owner = std::make_shared<RecordingOwner>();
    script.onTry = [&](int n) {
        if (n == 2) owner->started = false;
    };
    FakeNetwork::Get().Script("p", script);
    auto thread = std::make_shared<CSendThread>(owner);
    thread->Init(10000, "rtmp://127.0.0.1:1935/live/p", nullptr);
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->GetStatus() == SENDER_FAILED_STATUS; }));
    EXPECT_EQ(FakeNetwork::Get().TotalTries("p"), 2);
    EXPECT_EQ(owner->notified.load(), 0);
    thread->UnInit();
}

}  // namespace
