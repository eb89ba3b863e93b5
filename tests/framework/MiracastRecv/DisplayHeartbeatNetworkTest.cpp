/*
 * Covers three parts of the receiver: the display sink, the heartbeat to the publisher and the
 * network monitor. The sink is first used as a plain queue, with no thread running, and then with
 * its thread drawing into a simulated window. The heartbeat runs on its own thread and reaches the
 * test through the callbacks in Links, which record what it sends. The monitor is fed simulated
 * connections and its report is read from standard output. Heartbeat, event queue and monitor are
 * singletons, so what a test leaves in them would reach the next one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "framework/CallbackEventMgr.h"
#include "framework/MiracastRecv/DataTranspondMgr.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/MiracastVideoDisplaySink.h"
#include "framework/MiracastRecv/NetworkMonitor.h"
#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/NetworkList.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

// A grey picture in planar 4:2:0: a full luma plane, then two quarter-size chroma planes at 128,
// which is no colour. Width and height should be even; `tag` goes into m_iSeq to tell frames
// apart.
std::shared_ptr<CKIVDataBuffer> Frame(int width, int height, uint8_t luma, int tag = 0) {
    auto b = std::make_shared<CKIVDataBuffer>(width * height * 3 / 2);
    std::memset(b->m_pData, luma, static_cast<size_t>(width * height));
    std::memset(b->m_pData + width * height, 128, static_cast<size_t>(width * height / 2));
    b->m_iSize = width * height * 3 / 2;
    b->m_videoParam.iWidth = width;
    b->m_videoParam.iHeight = height;
    b->m_iSeq = tag;
    return b;
}

TEST(MiracastDisplaySink, OverflowHalvesAndPushIsCapped) {
    CMiracastVideoDisplaySink sink;
    // The tags run from 0 to 100. The first read finds the queue too long and drops every other
    // frame, keeping 1, 3 and so on to 99: fifty frames. The value returned counts the frame being
    // taken, hence 50 and then 49.
    for (int i = 0; i < 101; ++i) sink.PushData(Frame(16, 16, 0, i));
    std::shared_ptr<CKIVDataBuffer> out;
    EXPECT_EQ(sink.GetData(out), 50);
    EXPECT_EQ(out->m_iSeq, 1);
    out.reset();
    EXPECT_EQ(sink.GetData(out), 49);
    EXPECT_EQ(out->m_iSeq, 3);
    EXPECT_EQ(sink.PushData(nullptr), -1);
    sink.ClearCache();
    EXPECT_EQ(sink.GetData(out), 0);
    int size = 0;
    // With nobody reading, PushData's result, the queue's length, stops growing at kMaxQueued.
    for (size_t i = 0; i < 500; ++i) size = sink.PushData(Frame(16, 16, 0));
    EXPECT_EQ(size, static_cast<int>(CMiracastVideoDisplaySink::kMaxQueued));
}

TEST(MiracastDisplaySink, PacingByBacklogAndLoss) {
    struct Case {
        int backlog, loss, elapsed, pause;
    };
    // The pause is a target less the time already spent: 15 ms without loss, 30 at a loss of 1 or
    // 2, 40 at 5, so a loss of 5 after 3 ms gives 37. A backlog of 20 gets no pause, and a frame
    // that took longer than its target gives 0, not a negative number.
    const Case cases[] = {{5, 0, 3, 12}, {5, 2, 3, 27}, {5, 1, 3, 27}, {5, 5, 3, 37},
                          {19, 0, 0, 15}, {20, 5, 0, 0}, {5, 0, 20, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.backlog << "/" << c.loss << "/" << c.elapsed);
        EXPECT_EQ(CMiracastVideoDisplaySink::PaceMs(c.backlog, c.loss, c.elapsed), c.pause);
    }
}

TEST(MiracastDisplaySink, DrawsIntoTheWindowAndReportsAnUnusableOne) {
    kivsim::ResetMachine();
    HWND window = kivsim::CreateHostWindow(320, 180);
    auto sink = std::make_shared<CMiracastVideoDisplaySink>([] { return 0; });
    EXPECT_EQ(sink->InitDisplay(0), -1);
    // The injected failure is used up by one call: the next InitDisplay succeeds without clearing
    // it.
    kivsim::InjectFailure("IDirect3D9::CreateDevice", D3DERR_NOTAVAILABLE);
    EXPECT_EQ(sink->InitDisplay(reinterpret_cast<long long>(window)), -1);
    ASSERT_EQ(sink->InitDisplay(reinterpret_cast<long long>(window)), 0);
    EXPECT_EQ(kivsim::LiveD3DDevices(), 0);  // the probe leaves nothing behind
    ASSERT_EQ(sink->StartThread(sink), 0);
    // 235 is white in video-range luma, so the pixels read back below must be bright.
    sink->PushData(Frame(64, 36, 235));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(window).presents >= 1; }));
    auto front = kivsim::GetFrontBuffer(window);
    ASSERT_TRUE(front.has_value());
    // Stretched over the whole client area, no bars: the corners are the frame's near-white.
    for (auto [x, y] : {std::pair{0, 0}, {319, 179}, {160, 90}}) EXPECT_GT(front->At(x, y) & 0xFF, 200u) << x << "," << y;
    // A frame of a new size re-initialises the display.
    const int devices = kivsim::GetDisplayCounters(window).devices;
    sink->PushData(Frame(32, 18, 16));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(window).devices > devices; }));
    sink->Stop();
    // Stop does not wait, so the thread's end is awaited before the devices are counted and the
    // window it draws into is destroyed.
    ASSERT_TRUE(sink->WaitRunEnd(std::chrono::seconds(5)));
    EXPECT_EQ(kivsim::LiveD3DDevices(), 0);
    sink.reset();
    kivsim::DestroyHostWindow(window);
}

// ---- heartbeat ----------------------------------------------------------------------------------

class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        MiracastMediaTimings t;
        // A short beat lets the tests see several beats, or their absence, within a fraction of a
        // second.
        t.heartbeatMs = 40;
        MiracastMediaTimings::SetForTest(t);
    }
    void TearDown() override {
        // The links hold `this`, so the heartbeat has to stop before the fixture's members are
        // destroyed.
        CDataTranspondMgr::GetInstance()->Stop();
        MiracastMediaTimings::SetForTest(MiracastMediaTimings{});
    }
    // These callbacks run on the heartbeat's thread while the test reads the same members, so the
    // flags are atomic and the two lists are kept under the mutex.
    CDataTranspondMgr::Links MakeLinks() {
        CDataTranspondMgr::Links links;
        links.hasPublisher = [this] { return publishing.load(); };
        links.publisherUsrId = [] { return std::string("pad-9"); };
        links.publisherConn = [] { return static_cast<miracast::ConnId>(42); };
        links.send = [this](miracast::ConnId conn, const Json::Value& json) {
            std::lock_guard<std::mutex> lock(mutex);
            conns.push_back(conn);
            sent.push_back(json);
            return 0;
        };
        // False means that there is no video receiver; the ratio is then left untouched and the
        // message carries no iLPRatio.
        links.videoLostRatio = [this](int& ratio) {
            if (!hasVideo) return false;
            ratio = 7;
            return true;
        };
        links.refreshAudioLostRatio = [this] { ++audioRefreshes; };
        return links;
    }
    // Takes the mutex, which is not recursive, so it must not be called while the test holds it.
    size_t Sent() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }
    std::atomic<bool> publishing{true};
    std::atomic<bool> hasVideo{true};
    std::atomic<int> audioRefreshes{0};
    std::mutex mutex;
    std::vector<Json::Value> sent;
    std::vector<miracast::ConnId> conns;
};

TEST_F(Heartbeat, CarriesTheLossRatioWhilePublishing) {
    auto heartbeat = CDataTranspondMgr::GetInstance();
    KIVEvent event;
    // Empties the shared event queue first; a 204 left by an earlier test would otherwise be read
    // below as this one's.
    while (CCallbackEventMgr::GetInstance()->PopEvent(event) == 0) {
    }
    publishing = false;
    ASSERT_EQ(heartbeat->Init(MakeLinks()), 0);
    EXPECT_EQ(heartbeat->Init(MakeLinks()), 0);  // only logs
    // 150 ms is more than three beats of 40 ms, long enough for a message to show up if one were
    // sent without a publisher.
    EXPECT_FALSE(kivtest::WaitUntil([&] { return Sent() > 0; }, std::chrono::milliseconds(150)));
    publishing = true;
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Sent() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(sent[0]["iCmdValue"].asInt(), 9);
        EXPECT_EQ(sent[0]["usrId"].asString(), "pad-9");
        EXPECT_EQ(sent[0]["iLPRatio"].asInt(), 7);
        EXPECT_EQ(conns[0], static_cast<miracast::ConnId>(42));
    }
    EXPECT_GE(audioRefreshes.load(), 1);
    EXPECT_GE(heartbeat->SentCount(), 2);
    // The host reads the ratio as event 204, in the same styled text as every other event.
    std::string text;
    // Skips events with other ids and stops at the first 204, or when the queue is empty, which
    // leaves the text empty and fails the check.
    while (text.empty() && CCallbackEventMgr::GetInstance()->PopEvent(event) == 0)
        if (event.m_iEventId == 204) text = event.m_strText;
    EXPECT_EQ(text, "{\n   \"iLostPacketRatio\" : 7\n}\n");
    // The publisher leaves and another comes: the count starts again.
    publishing = false;
    ASSERT_TRUE(kivtest::WaitUntil([&] { return heartbeat->SentCount() == 0; }));
    // Connection info is refused with -1, so looking up the same socket afterwards finds nothing.
    EXPECT_EQ(heartbeat->AddSocketConnInfo(5, "x", 1), -1);
    EXPECT_FALSE(heartbeat->GetConnInfoBySocket(5));
    EXPECT_EQ(heartbeat->Stop(), 0);
}

TEST_F(Heartbeat, WithoutVideoReceiverNoRatio) {
    hasVideo = false;
    ASSERT_EQ(CDataTranspondMgr::GetInstance()->Init(MakeLinks()), 0);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Sent() >= 1; }));
    // Held to the end of the test body and released before TearDown, so a beat waiting in `send`
    // can finish when Stop is called.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(sent[0].isMember("iLPRatio"));
}

// ---- network monitor ----------------------------------------------------------------------------

TEST(NetworkMonitor, SignalLevelsOfQualities) {
    struct Case {
        int quality, rssi, level;
    };
    // The signal is half the quality, rounded down, less 100: 59 gives 29 - 100 = -71. Pairs
    // around the limits fix the levels: -50 is 3 and -51 is 2, -70 is 1 and -71 is 0.
    const Case cases[] = {{0, -100, 0}, {100, -50, 3}, {70, -65, 1}, {60, -70, 1}, {59, -71, 0}, {80, -60, 2}, {99, -51, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkMonitor::QualityToRssi(c.quality), c.rssi) << c.quality;
        EXPECT_EQ(NetworkMonitor::RssiToLevel(c.rssi), c.level) << c.quality;
    }
}

TEST(NetworkMonitor, ReportsTheCurrentConnection) {
    struct Case {
        const char* name;
        std::vector<kivsim::NetworkConnection> connections;
        const char* expected;
    };
    // Quality 70 is level 1 in the test above and is printed as 2. Ethernet wins even when listed
    // second, and a type that is neither of the two reads the same as being offline.
    const Case cases[] = {
        {"ethernet", {{"{E}", true, MIB_IF_TYPE_ETHERNET, 0}}, "* Type : Ethernet\n\n"},
        {"wifi 70", {{"{W}", true, IF_TYPE_IEEE80211, 70}}, "* Type : WiFi\n* Signal : 2\n\n"},
        {"both: ethernet first", {{"{W}", true, IF_TYPE_IEEE80211, 100}, {"{E}", true, MIB_IF_TYPE_ETHERNET, 0}},
         "* Type : Ethernet\n\n"},
        {"offline", {{"{E}", false, MIB_IF_TYPE_ETHERNET, 0}}, "* Type : NetworkError\n\n"},
        {"unknown type", {{"{X}", true, 24, 0}}, "* Type : NetworkError\n\n"},
    };
    NetworkMonitor::GetInstance();  // subscribes to changes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivsim::SetNetworkConnections(c.connections);
        testing::internal::CaptureStdout();
        // The report is read right after this call, so the monitor has to print it before the call
        // returns.
        kivsim::FireNetworkChange(c.connections.front().id);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string("====== Notify ======\n") + c.expected), std::string::npos) << out;
    }
    // A connection list that cannot be read gives an empty result. The reset afterwards clears the
    // failure, which would otherwise stay for later tests.
    kivsim::SetNetworkListFails(true);
    EXPECT_TRUE(NetworkMonitor::GetInstance().GetNetworkConnections().empty());
    kivsim::ResetNetwork();
}

}  // namespace
