// kiv::Init and kiv::UnInit with the event dispatcher running: events survive a restart, UnInit
// waits for the dispatcher before the managers go, host callbacks may call exports (UnInit
// included) at any time, and no thread is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVInstance.h"
#include "common/ThreadPool.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LiveFarMgr.h"
#include "framework/LocalMediaMgr.h"
#include "kiv/kiv.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::WaitUntil;

// A deadlock must fail the test, not hang it.
void MustHappen(const std::function<bool()>& done, const char* what) {
    if (!WaitUntil(done, 30s)) {
        fprintf(stderr, "deadlock: %s did not happen\n", what);
        std::_Exit(3);
    }
}

// Runs `call` on a host thread of its own. Finish waits for it to return, and fails the test
// instead of hanging when it does not.
class HostCall {
public:
    explicit HostCall(std::function<void()> call)
        : m_thread([this, call = std::move(call)] {
              call();
              m_done = true;
          }) {}
    ~HostCall() { Finish(); }
    bool Done() const { return m_done; }
    void Finish() {
        if (!m_thread.joinable()) return;
        MustHappen([this] { return m_done.load(); }, "a host call returning");
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// True while the library is initialised: CloseTencentAV answers 0 then, -1 otherwise.
bool Initialised() { return kiv::live::CloseTencentAV() == 0; }

std::mutex g_mutex;
std::vector<unsigned> g_delivered;

std::vector<unsigned> Delivered() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_delivered;
}

void RecordingCb(unsigned id, unsigned, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_delivered.push_back(id);
}

class LifecycleTest : public ::testing::Test {
protected:
    void TearDown() override {
        kiv::UnInit();
        EXPECT_TRUE(kivtest::ThreadCountReturnsTo(m_baseThreads));
    }
    int m_baseThreads = kivtest::ThreadBaseline();
};

TEST_F(LifecycleTest, EventsPostedWhileStoppedAreDeliveredAfterTheNextInit) {
    kiv::Init();
    kiv::media::SetCallback(RecordingCb, nullptr);
    kiv::UnInit();
    for (int id = 1; id <= 3; ++id) KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, id, 0);
    EXPECT_FALSE(CCallbackEventMgr::GetInstance()->IsRunning());
    EXPECT_TRUE(Delivered().empty());
    kiv::Init();
    ASSERT_TRUE(WaitUntil([] { return Delivered().size() == 3; }));
    EXPECT_EQ(Delivered(), (std::vector<unsigned>{1, 2, 3}));
}

// A play manager whose id test blocks until released, and which notes whether it was deleted
// while the dispatcher was inside it.
std::atomic<bool> g_insideIsPlaying{false}, g_releaseIsPlaying{false};
std::atomic<bool> g_managerDeleted{false}, g_deletedWhileInUse{false};

class BlockingPlayManager : public CLiveFarMgr {
public:
    ~BlockingPlayManager() override {
        if (g_insideIsPlaying) g_deletedWhileInUse = true;
        g_managerDeleted = true;
    }
    bool IsPlaying(int) override {
        g_insideIsPlaying = true;
        WaitUntil([] { return g_releaseIsPlaying.load(); }, 30s);
        g_insideIsPlaying = false;
        return true;
    }
};

TEST_F(LifecycleTest, UnInitWaitsForTheDispatcherBeforeThePlayManagerGoes) {
    kiv::Init();
    kiv::live::SetCallback(RecordingCb, nullptr);
    CLiveFarMgr::SetInstanceForTest(std::make_unique<BlockingPlayManager>());
    KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, 5, 100);
    ASSERT_TRUE(WaitUntil([] { return g_insideIsPlaying.load(); }));

    HostCall unInit(kiv::UnInit);
    EXPECT_FALSE(WaitUntil([] { return g_managerDeleted.load(); }, 300ms))
        << "the play manager was deleted while the dispatcher was inside it";
    g_releaseIsPlaying = true;
    unInit.Finish();
    EXPECT_TRUE(g_managerDeleted);
    EXPECT_FALSE(g_deletedWhileInUse);
    EXPECT_EQ(Delivered(), std::vector<unsigned>{5});
    // Nothing re-created the manager after UnInit deleted it.
    EXPECT_EQ(KIVInstance<CLiveFarMgr>::Peek(), nullptr);
}

// The callback keeps calling exports until UnInit (on the host's thread) has begun, then calls
// UnInit and Init itself.
std::atomic<bool> g_callbackEntered{false}, g_callbackReturned{false};
std::atomic<int> g_exportCalls{0};
std::atomic<int> g_nestedUnInit{-9}, g_nestedInit{-9};

void ExportsDuringUnInitCb(unsigned, unsigned, void*) {
    g_callbackEntered = true;
    WaitUntil(
        [] {
            ++g_exportCalls;
            return !Initialised();
        },
        30s);
    g_nestedUnInit = kiv::UnInit();
    g_nestedInit = kiv::Init();
    g_callbackReturned = true;
}

TEST_F(LifecycleTest, ACallbackCallingExportsWhileUnInitRunsDoesNotDeadlock) {
    kiv::Init();
    kiv::media::SetCallback(ExportsDuringUnInitCb, nullptr);
    KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, 1, 0);
    ASSERT_TRUE(WaitUntil([] { return g_callbackEntered.load(); }));

    HostCall(kiv::UnInit).Finish();
    EXPECT_TRUE(g_callbackReturned) << "UnInit returned before the callback did";
    EXPECT_EQ(g_nestedUnInit, 0);
    EXPECT_EQ(g_nestedInit, 0);
    EXPECT_GE(g_exportCalls, 1);
    // The Init made inside the callback ran while the library was still going down: it left
    // nothing behind, and the library is down.
    EXPECT_FALSE(Initialised());
    EXPECT_FALSE(CCallbackEventMgr::GetInstance()->IsRunning());
}

std::atomic<bool> g_restartInCallback{false};
std::atomic<int> g_unInitInCallback{-9};

void UnInitInsideCb(unsigned id, unsigned, void*) {
    if (id == 1) {
        g_unInitInCallback = kiv::UnInit();
        if (g_restartInCallback) kiv::Init();
    }
    RecordingCb(id, 0, nullptr);
}

void RtcRecordingCb(kiv::enumSdkVersion, kiv::enumRtcCode code, unsigned long long, std::string, void*) {
    RecordingCb(100 + code, 0, nullptr);
}

TEST_F(LifecycleTest, UnInitFromInsideACallbackDoesNotJoinItsOwnThread) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "Init again inside the callback" : "UnInit only");
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_delivered.clear();
        }
        g_restartInCallback = restart;
        g_unInitInCallback = -9;
        // Both queued before the loop starts, so its first pass meets both: the RTC record
        // comes after the callback that shut the library down.
        auto dispatcher = CCallbackEventMgr::GetInstance();
        dispatcher->SetMediaCallback(UnInitInsideCb, nullptr);
        dispatcher->SetRtcCallback(RtcRecordingCb, nullptr);
        KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, 1, 0);
        KIVRtcEvent rtc;
        rtc.m_iCode = kiv::kRtcJoined;
        dispatcher->PushRtcEvent(rtc);
        kiv::Init();
        MustHappen([] { return !Delivered().empty(); }, "the callback returning");
        EXPECT_EQ(g_unInitInCallback, 0);
        EXPECT_EQ(Initialised(), restart);

        // Events go on reaching the host: right away after a restart, else after the next Init.
        KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, 2, 0);
        if (!restart) {
            ASSERT_TRUE(dispatcher->WaitRunEnd(10s));
            EXPECT_EQ(Delivered(), std::vector<unsigned>{1}) << "delivered after UnInit";
            EXPECT_TRUE(kivtest::ThreadCountReturnsTo(m_baseThreads));
            kiv::Init();
        }
        ASSERT_TRUE(WaitUntil([] { return Delivered().size() == 3; }));
        // No order holds between the two queues.
        std::vector<unsigned> delivered = Delivered();
        std::sort(delivered.begin(), delivered.end());
        EXPECT_EQ(delivered, (std::vector<unsigned>{1, 2, 101}));
        kiv::UnInit();
        EXPECT_FALSE(dispatcher->IsRunning());
        EXPECT_TRUE(kivtest::ThreadCountReturnsTo(m_baseThreads));
    }
}

std::atomic<bool> g_releaseCallback{false};

void BlockingCb(unsigned, unsigned, void*) {
    g_callbackEntered = true;
    WaitUntil([] { return g_releaseCallback.load(); }, 30s);
}

TEST_F(LifecycleTest, InitOfAnotherThreadWaitsForAnUnInitInProgress) {
    kiv::Init();
    kiv::media::SetCallback(BlockingCb, nullptr);
    KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, 1, 0);
    ASSERT_TRUE(WaitUntil([] { return g_callbackEntered.load(); }));

    HostCall unInit(kiv::UnInit);
    // Once UnInit has begun, exports answer their defaults while it waits for the callback.
    MustHappen([] { return !Initialised(); }, "UnInit beginning");
    HostCall init(kiv::Init);
    EXPECT_FALSE(WaitUntil([&] { return init.Done(); }, 200ms)) << "Init ran into an UnInit in progress";
    g_releaseCallback = true;
    unInit.Finish();
    init.Finish();
    EXPECT_TRUE(Initialised());
    EXPECT_TRUE(CCallbackEventMgr::GetInstance()->IsRunning());
}

// Every third cycle a callback is calling exports at the moment UnInit begins.
std::atomic<int> g_cycleCalls{0};

void CycleCb(unsigned id, unsigned, void*) {
    if (id == 1) {
        g_callbackEntered = true;
        WaitUntil([] { return !Initialised(); }, 30s);
    } else {
        kiv::vod::QueryPosition(static_cast<int>(id));
    }
    ++g_cycleCalls;
}

TEST_F(LifecycleTest, HundredInitUnInitCyclesLeaveTheThreadCountWhereItStarted) {
    constexpr int kCycles = 100;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        kiv::Init();
        kiv::media::SetCallback(CycleCb, nullptr);
        for (int id = 2; id <= 4; ++id) KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, id, 0);
        if (cycle % 3 == 0) {
            g_callbackEntered = false;
            KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, 1, 0);
            MustHappen([] { return g_callbackEntered.load(); }, "the callback starting");
        }
        HostCall(kiv::UnInit).Finish();
        ASSERT_FALSE(CCallbackEventMgr::GetInstance()->IsRunning()) << "cycle " << cycle;
    }
    EXPECT_GE(g_cycleCalls, kCycles / 3);
    EXPECT_TRUE(kivtest::ThreadCountReturnsTo(m_baseThreads));
}

// What the local media manager finds still there when UnInit deletes it: the dispatcher must
// be stopped by then (no event of a play it stops reaches the host), and the worker pool that
// runs the play's decoder must still be there (the play stops before its worker goes).
struct TeardownView {
    bool dispatcherRunning = true;
    bool poolPresent = false;
};
std::mutex g_viewMutex;
std::vector<TeardownView> g_views;
std::atomic<bool> g_mediaManagerGone{false};
std::atomic<int> g_eventsAfterTheManagerWent{0};

class NotingMediaMgr : public CLocalMediaMgr {
public:
    ~NotingMediaMgr() override {
        g_mediaManagerGone = true;
        TeardownView view{CCallbackEventMgr::GetInstance()->IsRunning(), KIVInstance<CThreadPool>::Peek() != nullptr};
        std::lock_guard<std::mutex> lock(g_viewMutex);
        g_views.push_back(view);
    }
};

void AfterTheManagerCb(unsigned, unsigned, void*) {
    if (g_mediaManagerGone) ++g_eventsAfterTheManagerWent;
}

TEST_F(LifecycleTest, TwoRoundsWithAPlayRunningAtUnInitGoDownInOrderAndLeaveNoThread) {
    kivtest::TempDir dir;
    const std::string path = dir.File("tone.m4a");
    ASSERT_EQ(kivtest::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=30", "-c:a", "aac", path})
                  .exitCode,
              0);
    HWND window = kivsim::CreateHostWindow(320, 240);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        g_mediaManagerGone = false;
        ASSERT_EQ(kiv::Init(), 0);
        kiv::media::SetCallback(AfterTheManagerCb, nullptr);
        CLocalMediaMgr::SetInstanceForTest(std::make_unique<NotingMediaMgr>());
        const int id = kiv::media::PlayLocal(path.c_str(), static_cast<long long>(reinterpret_cast<uintptr_t>(window)));
        ASSERT_GE(id, 0);
        ASSERT_TRUE(WaitUntil([&] { return kiv::media::QueryPosition(id) >= 200; }, 10s)) << "the play runs";

        kiv::UnInit();
        EXPECT_TRUE(kivtest::ThreadCountReturnsTo(m_baseThreads)) << "UnInit left a thread running";
        EXPECT_EQ(KIVInstance<CThreadPool>::Peek(), nullptr);
        std::lock_guard<std::mutex> lock(g_viewMutex);
        ASSERT_EQ(g_views.size(), static_cast<size_t>(round)) << "UnInit deletes the media manager";
        EXPECT_FALSE(g_views.back().dispatcherRunning) << "the dispatcher still ran when the managers went";
        EXPECT_TRUE(g_views.back().poolPresent) << "the worker pool went before the managers";
    }
    EXPECT_EQ(g_eventsAfterTheManagerWent, 0);
    kivsim::DestroyHostWindow(window);
}

}  // namespace
