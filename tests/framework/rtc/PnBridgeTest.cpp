// The second engine through the exports: join, the engine calls of each operation, its events
// and the join watchdog.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "RtcHost.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/rtc/LiveRtcMgr.h"
#include "framework/rtc/RtcTimings.h"
#include "framework/rtc/panortc/PanoObject.h"
#include "support/LogCapture.h"

using namespace rtctest;
using kiv::kSdkPano;
namespace sim = kivsim::pnsdk;

namespace {

// The value is 2^63 + 1, or 9223372036854775809. It fits neither a signed 64-bit integer nor a
// double exactly, so a narrowing anywhere between Init and the events would change it and fail the
// comparisons.
constexpr unsigned long long kUid = 0x8000000000000001ULL;

// The result of RTC_Init is passed on unchecked, since some tests expect the join to be refused.
int InitPn(const char* token = "pn-token-XYZ") {
    return kiv::rtc::RTC_Init(kSdkPano, "app-2", "room-2", kUid, token, true, nullptr);
}

class PnBridge : public ::testing::Test {
protected:
    RtcHost host;
    // A zero from Init only says that the join was started; event 1 says that it succeeded.
    // Waiting for it keeps the event out of what a test observes next. The function returns void
    // because the ASSERT macros need that.
    void Join() {
        ASSERT_EQ(0, InitPn());
        ASSERT_TRUE(host.WaitFor(1));
    }
    // Returns the journal entries added while fn runs, by noting the length first and taking the
    // tail afterwards. Calls the engine receives after fn has returned are not seen, so it suits
    // operations that reach the engine synchronously. The entries are held in a local so that both
    // iterators come from one vector.
    std::vector<std::string> CallsOf(const std::function<void()>& fn) {
        size_t before = sim::Journal().Entries().size();
        fn();
        auto all = sim::Journal().Entries();
        return {all.begin() + static_cast<long>(before), all.end()};
    }
};

TEST_F(PnBridge, JoinsAndLeaves) {
    ASSERT_EQ(0, InitPn());
    ASSERT_TRUE(host.WaitFor(1));
    EXPECT_EQ(1, host.EventsOf(1)[0].version);
    EXPECT_EQ(kUid, host.EventsOf(1)[0].uid);
    auto ops = Ops(sim::Journal().Entries());
    // The whole sequence is compared, so an extra, missing or moved call fails. Preview, audio and
    // video are stopped ahead of joinChannel, initialize appears twice, and the stats observer is
    // set only after the join call.
    const std::vector<std::string> expected = {"createEngine", "stopPreview", "setOption", "setAudioIndication",
                                               "initialize", "stopAudio", "stopVideo", "initialize", "joinChannel",
                                               "setMediaStatsObserver"};
    EXPECT_EQ(expected, ops);
    EXPECT_EQ("joinChannel(token, \"room-2\", 9223372036854775809, 1, 1, true, \"\")",
              sim::Journal().EntriesOf("joinChannel")[0]);
    EXPECT_EQ("setAudioIndication(ptr, 200)", sim::Journal().EntriesOf("setAudioIndication")[0]);
    // The clock starts before the uninit, which is expected to block for at least the configured
    // leave sleep.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kSdkPano));
    // The engine object's own leave event comes after its leave sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(RtcTimings::Get().pnLeaveSleepMs));
    ASSERT_TRUE(host.WaitFor(3));
    EXPECT_EQ(kUid, host.EventsOf(3)[0].uid);
}

TEST_F(PnBridge, RefusedJoinFailsInit) {
    // One refusal is queued, so the first Init fails and the second shows that a failed attempt
    // does not block a retry.
    sim::Journal().FailNext("joinChannel", 1);
    EXPECT_EQ(-1, InitPn());
    EXPECT_EQ(0, InitPn());
}

TEST_F(PnBridge, JoinConfirmWithAnErrorFailsTheJoin) {
    // The confirm does arrive, but with error 5. Init has already returned 0 by then, so the
    // failure shows up as event 2, as join state 2 and as -1 from a later publish.
    sim::SetJoinScript({true, 5, 0});
    ASSERT_EQ(0, InitPn());
    ASSERT_TRUE(host.WaitFor(2));
    EXPECT_EQ(2, CPanoObject::GetInstance().GetJoinState());
    EXPECT_EQ(-1, kiv::rtc::RTC_StartAVPublish(kSdkPano, kiv::kMediaAudio, kiv::kVideoRes640x480));
}

TEST_F(PnBridge, OperationTable) {
    Join();
    // Device ids differ between machines, so the expected entries are built from the ids the
    // helper reports at run time.
    auto devices = webrtc::CAVDeviceHelper::GetInstance();
    const std::string mic = devices->GetCurrMicDeviceId(), speaker = devices->GetCurrSpeakerDeviceId(),
                      camera = devices->GetCurrCameraDeviceId();
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    // The journal writes pointers as ptr, so the value of this handle does not appear in the
    // expected entries.
    void* window = reinterpret_cast<void*>(0x55);
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::vector<std::string> entries;
    };
    // The rows run in order on one joined engine. Kind kMediaDesktop starts the camera preview in
    // StartPlayback but stops nothing in StopPlayback, so the kMediaVideo row after it is what
    // ends that preview. An empty entry list with 0 means an accepted call that does nothing, and
    // with -1 a rejected one. Starting audio or video comes before its unmute, while stopping the
    // screen mutes it first. A resolution of -1 ends up as 2 in the startVideo settings.
    std::vector<Case> cases = {
        {"publish audio", [] { return kiv::rtc::RTC_StartAVPublish(kSdkPano, kiv::kMediaAudio, kiv::kVideoRes640x480); }, 0,
         {"setRecordDevice(" + q(mic) + ")", "setPlayoutDevice(" + q(speaker) + ")", "startAudio()", "unmuteAudio()"}},
        {"publish video, default resolution", [] { return kiv::rtc::RTC_StartAVPublish(kSdkPano, kiv::kMediaVideo, static_cast<kiv::enumVideoRes>(-1)); }, 0,
         {"setCaptureDevice(" + q(camera) + ")", "startVideo(ptr, {2, false, 0, false})", "unmuteVideo()"}},
        {"publish screen", [] { return kiv::rtc::RTC_StartAVPublish(kSdkPano, kiv::kMediaDesktop, kiv::kVideoRes640x480); }, 0,
         {"setScreenSource(0, 0)", "startScreen()"}},
        {"share a source", [] { return kiv::rtc::RTC_StartScreenShare(kSdkPano, 77, 0, kiv::kVideoRes640x480); }, 0,
         {"setScreenSource(2, 77)", "startScreen()"}},
        {"preview kind 2 is the camera preview", [window] { return kiv::rtc::RTC_StartPlayback(kSdkPano, kiv::kMediaDesktop, window, kiv::kVideoRes320x240); }, 0,
         {"startPreview(" + q(camera) + ", ptr, {1, false, 0, true})"}},
        {"stop playback kind 2 stops nothing", [] { return kiv::rtc::RTC_StopPlayback(kSdkPano, kiv::kMediaDesktop); }, 0, {}},
        {"stop preview", [] { return kiv::rtc::RTC_StopPlayback(kSdkPano, kiv::kMediaVideo); }, 0, {"stopPreview(" + q(camera) + ")"}},
        {"audio loop", [] { return kiv::rtc::RTC_StartPlayback(kSdkPano, kiv::kMediaAudio, nullptr, kiv::kVideoRes640x480); }, 0,
         {"startLoopback(" + q(mic) + ", " + q(speaker) + ")"}},
        {"remote audio", [] { return kiv::rtc::RTC_StartAVPlay(kSdkPano, kiv::kMediaAudio, kUid, nullptr, kiv::kVideoRes640x480); }, 0,
         {"subscribeAudio(9223372036854775809)"}},
        {"remote video", [window] { return kiv::rtc::RTC_StartAVPlay(kSdkPano, kiv::kMediaVideo, 4, window, kiv::kVideoRes1280x720); }, 0,
         {"subscribeVideo(4, ptr, {3, false, 0, false})"}},
        {"remote kind 3", [] { return kiv::rtc::RTC_StartAVPlay(kSdkPano, static_cast<kiv::enumMediaType>(3), 4, nullptr, kiv::kVideoRes640x480); }, -1, {}},
        {"stop remote kind 3", [] { return kiv::rtc::RTC_StopAVPlay(kSdkPano, static_cast<kiv::enumMediaType>(3), 4); }, -1, {}},
        {"stop remote screen", [] { return kiv::rtc::RTC_StopAVPlay(kSdkPano, kiv::kMediaDesktop, 4); }, 0, {"unsubscribeScreen(4)"}},
        {"voice 3", [] { return kiv::rtc::RTC_ChangeVoice(kSdkPano, kiv::kVoiceChanger3); }, 0, {"setOption(16, 6)"}},
        {"voice 9", [] { return kiv::rtc::RTC_ChangeVoice(kSdkPano, static_cast<kiv::enumVoiceChanger>(9)); }, -1, {}},
        {"mic level before a report", [] { return kiv::rtc::RTC_GetVolume(kSdkPano, kiv::kDeviceMic); }, 0, {}},
        {"no relay on this engine", [] { return kiv::rtc::RTC_StartRtmpStreamPublish(kSdkPano, "rtmp://127.0.0.1/a/b"); }, 0, {}},
        {"no video observer on this engine", [] { return kiv::rtc::RTC_RegisterRTCVideoFrameObserver(kSdkPano, nullptr); }, -1, {}},
        {"stop screen publish", [] { return kiv::rtc::RTC_StopAVPublish(kSdkPano, kiv::kMediaDesktop); }, 0, {"muteScreen()", "stopScreen()"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result = 0;
        // CallsOf runs the operation and fills result through the reference, so result can only be
        // checked after this line.
        EXPECT_EQ(c.entries, CallsOf([&] { result = c.call(); }));
        EXPECT_EQ(c.result, result);
    }
    // A refused remote video subscription comes back as -1.
    sim::Journal().FailNext("subscribeVideo", 1);
    // The same kind of call returned 0 in the table, so the -1 comes from the engine's refusal
    // being passed back.
    EXPECT_EQ(-1, kiv::rtc::RTC_StartAVPlay(kSdkPano, kiv::kMediaVideo, 4, window, kiv::kVideoRes640x480));
}

TEST_F(PnBridge, StopsBeforeInitAnswerZero) {
    // The capture has to exist before the two stops. Their result of 0 looks like success, so the
    // two log lines, one per call, are what show that the engine was not initialised.
    kivtest::LogCapture log;
    EXPECT_EQ(0, kiv::rtc::RTC_StopAVPublish(kSdkPano, kiv::kMediaAudio));
    EXPECT_EQ(0, kiv::rtc::RTC_StopPlayback(kSdkPano, kiv::kMediaAudio));
    EXPECT_EQ(2, log.Count("has not been inited!"));
}

TEST_F(PnBridge, EveryEngineCallbackBecomesItsRtcEvent) {
    Join();
    using C = pnsdk::Callback;
    using S = pnsdk::MediaStatsObserver;
    // A code of 0 marks a callback that must not post an event. The members are name=value lines,
    // empty when the event carries none.
    struct Case {
        const char* name;
        std::function<bool()> emit;
        int code;
        unsigned long long uid;
        std::string members;
    };
    // Both helpers wrap a callback in a deferred emit, so nothing is sent while the table is being
    // built. The inner lambda copies f because the parameter is gone by the time it runs.
    auto cb = [](std::function<void(C&)> f) { return [f] { return sim::Emit(f); }; };
    auto st = [](std::function<void(S&)> f) { return [f] { return sim::EmitStats(f); }; };
    // Close to the top of the unsigned 64-bit range, so a uid that is truncated or treated as
    // signed would not match.
    const unsigned long long big = 0xFFFFFFFFFFFFFFFEULL;
    // Video and screen start share code 6 and are told apart by source, 0 or 1. Stats events carry
    // the local uid even when the stats name user 6. Loss becomes a whole percentage held within 0
    // to 100: 0.031 gives 3, 0.5 gives 50, 7.5 gives 100, and both -0.2 and NaN give 0.
    std::vector<Case> cases = {
        {"user joined", cb([big](C& c) { c.onUserJoinIndication(big, nullptr); }), 4, big, ""},
        {"user left", cb([](C& c) { c.onUserLeaveIndication(6, 1); }), 5, 6, ""},
        {"audio start", cb([](C& c) { c.onUserAudioStart(6); }), 7, 6, ""},
        {"audio stop", cb([](C& c) { c.onUserAudioStop(6); }), 8, 6, ""},
        {"video start", cb([](C& c) { c.onUserVideoStart(6, 3); }), 6, 6, "iVideoResolution=3\nsource=0\n"},
        {"video stop", cb([](C& c) { c.onUserVideoStop(6); }), 9, 6, ""},
        {"screen start", cb([](C& c) { c.onUserScreenStart(6); }), 6, 6, "source=1\n"},
        {"screen stop: log only", cb([](C& c) { c.onUserScreenStop(6); }), 0, 0, ""},
        {"first start result", cb([](C& c) { c.onStartResult1(0); }), 15, kUid, ""},
        {"first start result failed", cb([](C& c) { c.onStartResult1(3); }), 0, 0, ""},
        {"second start result", cb([](C& c) { c.onStartResult2(0); }), 14, kUid, ""},
        {"leave indication", cb([](C& c) { c.onChannelLeaveIndication(0); }), 3, kUid, ""},
        {"audio recv 0.031", st([](S& s) { s.onAudioRecvStats({6, 0, 0.031f}); }), 11, kUid, "iLossRatio=3\niMediaType=0\n"},
        {"video send 0.5", st([](S& s) { s.onVideoSendStats({0, 0.5f}); }), 10, kUid, "iLossRatio=50\niMediaType=1\n"},
        {"audio send NaN", st([](S& s) { s.onAudioSendStats({0, std::numeric_limits<float>::quiet_NaN()}); }), 10, kUid,
         "iLossRatio=0\niMediaType=0\n"},
        {"video recv above 1", st([](S& s) { s.onVideoRecvStats({6, 0, 7.5f}); }), 11, kUid, "iLossRatio=100\niMediaType=1\n"},
        {"video recv negative", st([](S& s) { s.onVideoRecvStats({6, 0, -0.2f}); }), 11, kUid, "iLossRatio=0\niMediaType=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.ExpectOnlyEvent(c.emit, 1, c.code, c.uid, c.members);
    }
    ASSERT_TRUE(sim::EmitAudioLevel({0, 32767}));
    // The report is drained before the level is read, since the volume is 0 until one has arrived.
    // The largest signed 16-bit value, 32767, then reads as 255.
    sim::Drain();
    EXPECT_EQ(255, kiv::rtc::RTC_GetVolume(kSdkPano, kiv::kDeviceMic));
}

TEST_F(PnBridge, WatchdogPostsUidZeroWithoutAConfirm) {
    // Copying the current timings changes the join timeout alone. It is set before Init so that
    // the watchdog of this join uses the 200 ms.
    RtcTimings t = RtcTimings::Get();
    t.joinTimeoutMs = 200;
    RtcTimings::SetForTest(t);
    sim::SetJoinScript({false, 0, 0});
    ASSERT_EQ(0, InitPn());
    ASSERT_TRUE(host.WaitFor(2));
    // Event 2 may be seen while the join is still winding down. Waiting for that to end and then
    // settling gives a second event time to appear, which makes the count of exactly one
    // meaningful.
    ASSERT_TRUE(kivtest::WaitUntil([] { return !CLiveRtcMgr::GetInstance()->IsJoinStateRunning(); }));
    host.Settle();
    ASSERT_EQ(1u, host.EventsOf(2).size());
    EXPECT_EQ(1, host.EventsOf(2)[0].version);
    // The timeout event carries uid 0, unlike the join event, which carries kUid.
    EXPECT_EQ(0u, host.EventsOf(2)[0].uid);
}

}  // namespace
