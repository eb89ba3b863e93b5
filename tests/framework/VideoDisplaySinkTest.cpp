#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "support/DisplayPictures.h"
#include "common/ThreadPool.h"
#include "framework/AVPlay/VideoPlayTimings.h"
#include "framework/VideoDisplaySink.h"
#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A solid frame whose luma tells frames apart on screen.
std::shared_ptr<CKIVDataBuffer> Frame(int w, int h, long long ts, uint8_t luma = 128) {
    auto pixels = kivtest::SolidI420(w, h, luma, 128, 128);
    auto frame = std::make_shared<CKIVDataBuffer>(static_cast<int>(pixels.size()));
    std::memcpy(frame->m_pData, pixels.data(), pixels.size());
    frame->m_iSize = static_cast<int>(pixels.size());
    frame->m_videoParam.iWidth = w;
    frame->m_videoParam.iHeight = h;
    frame->m_llTimestamp = ts;
    return frame;
}

// The owner side: what the sink reported.
struct EventLog {
    std::mutex mutex;
    std::vector<std::pair<int, int>> events;
    CVideoDisplaySink::Owner Owner() {
        return {[this](int id, int event) {
                    std::lock_guard<std::mutex> lock(mutex);
                    events.emplace_back(id, event);
                },
                {}};
    }
    std::vector<std::pair<int, int>> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

class VideoDisplaySinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        m_window = kivsim::CreateHostWindow(800, 600);
    }
    void TearDown() override {
        if (m_sink) {
            m_sink->Stop();
            m_sink->ReleaseOwner();
            EXPECT_TRUE(m_sink->WaitRunEnd(5s));
            m_sink.reset();
        }
        CThreadPool::UnInstance();
        kivsim::DestroyHostWindow(m_window);
        kivsim::ResetMachine();
    }

    std::shared_ptr<CVideoDisplaySink> Start(int kind, bool startThread = true) {
        m_sink = std::make_shared<CVideoDisplaySink>(m_events.Owner());
        m_sink->Init(static_cast<long long>(reinterpret_cast<UINT_PTR>(m_window)), kind);
        m_sink->SetPlayId(7);
        if (startThread) {
            EXPECT_EQ(m_sink->StartThread(m_sink), 0);
        }
        return m_sink;
    }
    int Presents() const { return kivsim::GetDisplayCounters(m_window).presents; }
    // The luma shown in the middle of the window (grey level of the solid frames).
    int ShownGrey() const {
        auto front = kivsim::GetFrontBuffer(m_window);
        return front ? static_cast<int>(front->At(front->width / 2, front->height / 2) & 0xFF) : -1;
    }

    HWND m_window = nullptr;
    EventLog m_events;
    std::shared_ptr<CVideoDisplaySink> m_sink;
};

TEST_F(VideoDisplaySinkTest, LiveQueueLosesItsOlderHalfAbove80) {
    struct Case {
        int kind;
        int pushes;
        int expectedLength;
        long long oldestLeft;
    };
    const Case cases[] = {
        {CVideoDisplaySink::kOwnerLive, 80, 80, 0},
        {CVideoDisplaySink::kOwnerLive, 81, 42, 39},
        {CVideoDisplaySink::kOwnerVod, 200, 200, 0},
        // The camera pushes as it captures and never waits for the display.
        {CVideoDisplaySink::kOwnerPreview, 100, 61, 39},
        {CVideoDisplaySink::kOwnerLocalMedia, 100, 61, 39},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kivtest::Fmt("kind %d, %d frames", c.kind, c.pushes));
        CVideoDisplaySink sink;
        sink.Init(1, c.kind);
        int length = 0;
        for (int i = 0; i < c.pushes; ++i) length = sink.PushData(Frame(16, 16, i));
        EXPECT_EQ(length, c.expectedLength);
        EXPECT_EQ(sink.GetListSize(), c.expectedLength);
    }
    // The newest frame stays, and is the last one shown once the render thread runs.
    auto sink = Start(CVideoDisplaySink::kOwnerLive, false);
    for (int i = 0; i < 81; ++i) sink->PushData(Frame(16, 16, i));
    ASSERT_EQ(sink->StartThread(sink), 0);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->GetPlayPosition() == 80 && sink->GetListSize() == 0; }, 10s));
    EXPECT_GE(Presents(), 42);
}

// Live frames never wait for their timestamps: the owner never starts the pacing clock.
TEST_F(VideoDisplaySinkTest, LiveFramesAreShownAsTheyCome) {
    auto sink = Start(CVideoDisplaySink::kOwnerLive);
    for (int i = 0; i < 10; ++i) sink->PushData(Frame(640, 360, i * 100000LL, static_cast<uint8_t>(60 + i * 10)));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Presents() >= 10; }, 10s));
    EXPECT_EQ(sink->GetPlayPosition(), 9 * 100000LL);
    EXPECT_NEAR(ShownGrey(), (150 - 16) * 255 / 219, 3);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).devices, 1);
    EXPECT_TRUE(m_events.Get().empty());
}

// Paced frames follow their timestamps from the clock that ResetParam starts.
TEST_F(VideoDisplaySinkTest, VodFramesArePacedByTheirTimestamps) {
    auto sink = Start(CVideoDisplaySink::kOwnerVod);
    sink->ResetParam(1000, 0);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i <= 5; ++i) sink->PushData(Frame(320, 240, 1000 + i * 100));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->GetPlayPosition() == 1500; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);
}

// A timestamp far ahead restarts the clock instead of parking the thread, and a Stop during a
// pacing wait ends the thread at once.
TEST_F(VideoDisplaySinkTest, TimestampJumpsNeitherParkNorHangTheThread) {
    auto sink = Start(CVideoDisplaySink::kOwnerVod);
    sink->ResetParam(0, 0);
    sink->PushData(Frame(320, 240, 0));
    sink->PushData(Frame(320, 240, 1000000000000LL));  // far ahead: shown, clock re-based
    sink->PushData(Frame(320, 240, 1000000000040LL));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->GetPlayPosition() == 1000000000040LL; }, 5s));
    // Back to the beginning (a restarted clock): shown without waiting.
    sink->PushData(Frame(320, 240, 40));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->GetPlayPosition() == 40; }, 5s));

    sink->PushData(Frame(320, 240, 40 + 2500));  // within the pacing bound: a real wait
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->GetListSize() == 0; }, 5s));
    const auto stop = std::chrono::steady_clock::now();
    sink->Stop();
    EXPECT_TRUE(sink->WaitRunEnd(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
}

TEST_F(VideoDisplaySinkTest, PausedBeforeTheFirstFrameShowsItAndHolds) {
    auto sink = Start(CVideoDisplaySink::kOwnerVod, false);
    sink->Pause();
    for (int i = 0; i < 3; ++i) sink->PushData(Frame(320, 240, i * 40, static_cast<uint8_t>(100 + i * 40)));
    ASSERT_EQ(sink->StartThread(sink), 0);
    // The first frame is shown and then redrawn; the others wait.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Presents() >= 3; }, 10s));
    EXPECT_EQ(sink->GetListSize(), 2);
    EXPECT_NEAR(ShownGrey(), (100 - 16) * 255 / 219, 3);
    sink->Resume();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->GetListSize() == 0 && sink->GetPlayPosition() == 80; }, 10s));
}

TEST_F(VideoDisplaySinkTest, SeekWhilePausedShowsOneFrameThenHolds) {
    auto sink = Start(CVideoDisplaySink::kOwnerVod);
    EXPECT_EQ(sink->GetPlayPosition(), -1);
    sink->PushData(Frame(320, 240, 0, 100));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->GetPlayPosition() == 0; }, 10s));
    sink->Pause();
    sink->PushData(Frame(320, 240, 40, 110));
    sink->Seek(5000);
    EXPECT_EQ(sink->GetListSize(), 0);
    EXPECT_EQ(sink->GetPlayPosition(), 5000);
    // As a linker does: the pacing clock restarts and the sink stays paused.
    sink->Resume();
    sink->Pause();
    sink->PushData(Frame(320, 240, 5000, 200));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return ShownGrey() > 200; }, 10s));
    EXPECT_EQ(sink->GetPlayPosition(), 5000);
    sink->PushData(Frame(320, 240, 5040, 60));
    const int presents = Presents();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Presents() >= presents + 3; }, 10s));  // redrawn, not advanced
    EXPECT_EQ(sink->GetListSize(), 1);
    EXPECT_EQ(sink->GetPlayPosition(), 5000);
}

TEST_F(VideoDisplaySinkTest, EndOfTheLastSegmentIsReportedOnce) {
    auto sink = Start(CVideoDisplaySink::kOwnerVod);
    sink->PushData(Frame(320, 240, 0));
    sink->PushData(Frame(320, 240, 40));
    sink->SetLastSegment(true);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return !m_events.Get().empty(); }, 10s));
    const int presents = Presents();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Presents() >= presents + 3; }, 10s));  // the last frame redrawn
    EXPECT_EQ(m_events.Get(), (std::vector<std::pair<int, int>>{{7, CVideoDisplaySink::kEventEnd}}));
}

// A display that fails ends the render thread and reports to the owners that want to know.
TEST_F(VideoDisplaySinkTest, DisplayFailuresReachTheOwnerByKind) {
    struct Case {
        int kind;
        bool noWindow;
        std::vector<std::pair<int, int>> expected;
    };
    const Case cases[] = {
        {CVideoDisplaySink::kOwnerLive, false, {{7, CVideoDisplaySink::kEventLiveDisplayFailed}}},
        {CVideoDisplaySink::kOwnerVod, false, {{7, CVideoDisplaySink::kEventVodDisplayFailed}}},
        {CVideoDisplaySink::kOwnerPreview, false, {}},
        {CVideoDisplaySink::kOwnerLive, true, {{7, CVideoDisplaySink::kEventLiveDisplayFailed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kivtest::Fmt("kind %d%s", c.kind, c.noWindow ? " without a window" : ""));
        kivsim::ClearFailures();
        m_events.events.clear();
        if (!c.noWindow) {
            kivsim::InjectFailure("IDirect3DDevice9::Present", D3DERR_DEVICELOST, kivsim::kAlways);
        }
        auto sink = std::make_shared<CVideoDisplaySink>(m_events.Owner());
        sink->Init(c.noWindow ? 0 : static_cast<long long>(reinterpret_cast<UINT_PTR>(m_window)), c.kind);
        sink->SetPlayId(7);
        ASSERT_EQ(sink->StartThread(sink), 0);
        for (int i = 0; i < 8; ++i) sink->PushData(Frame(320, 240, i));
        EXPECT_TRUE(kivtest::WaitUntil([&] { return !sink->IsRunning(); }, 10s));
        EXPECT_EQ(m_events.Get(), c.expected);
        EXPECT_EQ(kivsim::LiveD3DDevices(), 0);  // released by the ending thread
        // Nothing will show frames any more: the producer's pushes are not kept.
        for (int i = 0; i < 100; ++i) sink->PushData(Frame(320, 240, 8 + i));
        EXPECT_EQ(sink->GetListSize(), 0);
        sink->Stop();
    }
}

// A new picture size re-creates the device; the window follows resizes and is shown again when
// the host hides it.
TEST_F(VideoDisplaySinkTest, FollowsFrameSizeAndWindowChanges) {
    auto sink = Start(CVideoDisplaySink::kOwnerLive);
    sink->PushData(Frame(640, 360, 0));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Presents() >= 1; }, 10s));
    sink->PushData(Frame(320, 240, 0));
    EXPECT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(m_window).devices == 2; }, 10s));
    // Even redraws of the held frame follow the window.
    kivsim::SetClientSize(m_window, 1024, 768);
    EXPECT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetFrontBuffer(m_window)->width == 1024; }, 10s));
    kivsim::SetWindowVisible(m_window, false);
    EXPECT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetWindowInfo(m_window)->visible; }, 10s));
}

}  // namespace

namespace {

// An owner that went away hears nothing, even of a failure that ends the thread afterwards.
TEST_F(VideoDisplaySinkTest, ReleasedOwnerGetsNoEvent) {
    kivsim::InjectFailure("IDirect3DDevice9::Present", D3DERR_DEVICELOST, kivsim::kAlways);
    auto sink = Start(CVideoDisplaySink::kOwnerLive);
    sink->ReleaseOwner();
    for (int i = 0; i < 8; ++i) sink->PushData(Frame(320, 240, i));
    EXPECT_TRUE(kivtest::WaitUntil([&] { return !sink->IsRunning(); }, 10s));
    EXPECT_TRUE(m_events.Get().empty());
}

}  // namespace
