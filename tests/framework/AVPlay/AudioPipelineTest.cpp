// The audio pipeline's own rules, on a stream nginx serves: the quick reconnect after a close
// shortly after the start (swallowing the event), its window, a stop while it waits, and the
// reporting of a lost connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/ThreadPool.h"
#include "framework/AVPlay/AudioPipeline.h"
#include "framework/AVPlay/LivePlayTimings.h"
#include "peers/RtmpPeers.h"
#include "rtmp/RtmpTimings.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

using Reports = std::vector<std::pair<int, int>>;  // play id, event

TEST(AudioPipelineHost, QuickRestartOnlyForHostsThatBeginWithTheName) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"tencent.example.com", true}, {"tencent", true},       {"live.tencent.com", false},
        {"xtencent.com", false},       {"Tencent.com", false}, {"", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(CAudioPipeline::IsQuickRestartHost(host), expected) << host;
}

class AudioPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(m_nginx.Start());
        RtmpTimings rtmp;
        rtmp.pullWaitMs = 200;
        RtmpTimings::SetForTest(rtmp);
        LivePlayTimings timings;
        timings.quickRestartSleepMs = 50;
        LivePlayTimings::SetForTest(timings);
        m_pipeline = std::make_shared<CAudioPipeline>([this](int id, int event) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.emplace_back(id, event);
        });
        ASSERT_EQ(m_pipeline->Init(), 0);
        // No host name of the tests resolves to the loopback server: the rule is switched on.
        m_pipeline->SetQuickRestartForTest(true);
        m_pipeline->SetPlayId(7);
        ASSERT_EQ(m_pipeline->StartPlay(m_nginx.Url("quick")), 0);
    }
    void TearDown() override {
        m_pipeline->StopPlay(true);
        m_pipeline.reset();
        CThreadPool::UnInstance();
        RtmpTimings::SetForTest(RtmpTimings{});
        LivePlayTimings::SetForTest(LivePlayTimings{});
    }
    // What was reported besides the watchdog's events (no one publishes the stream).
    Reports Got() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Reports got;
        for (auto report : m_reports)
            if (report.second != 2 && report.second != 3 && report.second != 6) got.push_back(report);
        return got;
    }

    kivtest::NginxRtmpServer m_nginx;
    std::shared_ptr<CAudioPipeline> m_pipeline;
    std::mutex m_mutex;
    Reports m_reports;
};

TEST_F(AudioPipelineTest, CloseSoonAfterTheStartReconnectsWithoutAnEvent) {
    m_pipeline->EventCallback(0);
    EXPECT_TRUE(Got().empty());
    EXPECT_TRUE(m_pipeline->IsPlaying());
    EXPECT_EQ(m_pipeline->StopPlay(false), 0);
    EXPECT_EQ(m_pipeline->StopPlay(false), -1);
}

// The restart is a new connection and a new play on it, not the old connection kept: nginx
// counts the connections it accepted and the plays it took.
TEST_F(AudioPipelineTest, TheQuickRestartMakesANewConnectionAndPlaysOnIt) {
    auto count = [this](const std::string& needle) {
        const std::string log = m_nginx.Log();
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(kivtest::WaitUntil([&] { return count("play: name='quick'") == 1; })) << m_nginx.Log();
    const int connections = count("client connected");
    m_pipeline->EventCallback(0);  // returns once the restart has played again
    EXPECT_TRUE(kivtest::WaitUntil([&] { return count("client connected") == connections + 1; })) << m_nginx.Log();
    EXPECT_GE(count("play: name='quick'"), 2);
    EXPECT_TRUE(Got().empty());
    EXPECT_TRUE(m_pipeline->IsPlaying());
}

TEST_F(AudioPipelineTest, CloseAfterTheWindowIsReported) {
    LivePlayTimings timings = LivePlayTimings::Get();
    timings.quickRestartWindowMs = 0;
    LivePlayTimings::SetForTest(timings);
    m_pipeline->EventCallback(0);
    EXPECT_EQ(Got(), (Reports{{7, 0}}));
}

TEST_F(AudioPipelineTest, StopDuringTheReconnectPauseEndsItAtOnce) {
    LivePlayTimings timings = LivePlayTimings::Get();
    timings.quickRestartSleepMs = 60000;
    LivePlayTimings::SetForTest(timings);
    kivtest::LogCapture log;
    std::thread connection([this] { m_pipeline->EventCallback(0); });
    EXPECT_TRUE(kivtest::WaitUntil([&] { return log.Count("tencent try again!!!!") == 1; }, 10s));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(m_pipeline->StopPlay(false), 0);
    connection.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_TRUE(Got().empty());
    EXPECT_FALSE(m_pipeline->IsPlaying());
}

TEST_F(AudioPipelineTest, LostConnectionIsReportedOnceAndTheStopStillRuns) {
    m_pipeline->EventCallback(1);
    // The id is forgotten after the first: later events carry -1, which the manager drops.
    m_pipeline->EventCallback(1);
    m_pipeline->EventCallback(5);
    EXPECT_EQ(Got(), (Reports{{7, 1}, {-1, 1}, {-1, 5}}));
    EXPECT_TRUE(m_pipeline->IsPlaying());
    EXPECT_EQ(m_pipeline->StopPlay(false), 0);
    m_pipeline->EventCallback(1);  // stopped: nothing
    EXPECT_EQ(Got().size(), 3u);
}

}  // namespace
