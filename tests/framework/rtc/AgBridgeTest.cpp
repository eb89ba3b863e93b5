// The first engine through the exports: initialise and join, publish, play, relay, leave, the
// events of every engine callback, the join watchdog, and what reaches the log.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "RtcHost.h"
#include "common/KIVUtility.h"
#include "framework/rtc/LiveRtcMgr.h"
#include "framework/rtc/RtcTimings.h"
#include "framework/rtc/agorartc/AGEngineWrapper.h"
#include "platform/Screen.h"
#include "support/LogCapture.h"

using namespace rtctest;
using kiv::kSdkAgora;
namespace sim = kivsim::agsdk;

namespace {

// A distinctive text, so that a search of the log or the journal cannot hit it by chance.
constexpr const char* kToken = "tok-7f3a9c1e-SECRET";
constexpr unsigned long long kUid = 0xFFFFFFF0ULL;  // above INT_MAX: must not come back sign-extended

bool WatchdogRunning() { return CLiveRtcMgr::GetInstance()->IsJoinStateRunning(); }

// Changes the join time-out alone and keeps the other timings. The tests call it before Init, so
// that the watchdog works with the short value from the start.
void ShortTimeout(int ms) {
    RtcTimings t = RtcTimings::Get();
    t.joinTimeoutMs = ms;
    RtcTimings::SetForTest(t);
}

// A result of 0 means that the join was requested, not that it succeeded. The outcome arrives
// later as event 1 or event 2, which is why callers wait on the host.
int InitAg(const char* token = kToken, bool autoSubscribe = true) {
    return kiv::rtc::RTC_Init(kSdkAgora, "app-1", "room-1", kUid, token, autoSubscribe, nullptr);
}

// Index of the first entry of `op` at or after `from`; -1 when there is none.
int Find(const std::vector<std::string>& ops, const std::string& op, int from = 0) {
    // A negative `from` turns into a huge index, so the loop does not run and the result is -1.
    for (size_t i = static_cast<size_t>(from); i < ops.size(); ++i) {
        if (ops[i] == op) return static_cast<int>(i);
    }
    return -1;
}

// `host` collects the events that the tests wait for: 1 is a successful join, 2 a failed or lost
// connection, and 3 the leave. Join's ASSERTs return only from Join, so a test goes on after a
// failure there.
class AgBridge : public ::testing::Test {
protected:
    RtcHost host;
    void Join() {
        ASSERT_EQ(0, InitAg());
        ASSERT_TRUE(host.WaitFor(1));
    }
};

TEST_F(AgBridge, HostJoinsPublishesPlaysRelaysAndLeaves) {
    ASSERT_EQ(0, InitAg());
    ASSERT_TRUE(host.WaitFor(1));
    Event joined = host.EventsOf(1)[0];
    EXPECT_EQ(0, joined.version);
    // Widening the 32-bit id as a signed number would give 0xFFFFFFFFFFFFFFF0 here.
    EXPECT_EQ(kUid, joined.uid);
    EXPECT_EQ("", joined.json);

    EXPECT_EQ(0, kiv::rtc::RTC_StartAVPublish(kSdkAgora, kiv::kMediaAudio, kiv::kVideoRes640x480));
    EXPECT_EQ(0, kiv::rtc::RTC_StartAVPlay(kSdkAgora, kiv::kMediaAudio, 0x80000001ULL, nullptr, kiv::kVideoRes640x480));
    EXPECT_EQ(0, kiv::rtc::RTC_StartRtmpStreamPublish(kSdkAgora, "rtmp://127.0.0.1/live/s?key=1"));
    // Each relay event is awaited before the next call, so the start (state 2) and the stop (state
    // 0) cannot overlap.
    ASSERT_TRUE(host.WaitFor(18));
    EXPECT_EQ(0, kiv::rtc::RTC_StopRtmpStreamPublish(kSdkAgora, "rtmp://127.0.0.1/live/s?key=1"));
    ASSERT_TRUE(host.WaitFor(19));
    EXPECT_EQ("error=0\nstate=2\nurl=\"rtmp://127.0.0.1/live/s?key=1\"\n", PythonMembers(host.EventsOf(18)[0].json));
    EXPECT_EQ("error=0\nstate=0\nurl=\"rtmp://127.0.0.1/live/s?key=1\"\n", PythonMembers(host.EventsOf(19)[0].json));
    EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kSdkAgora));
    ASSERT_TRUE(host.WaitFor(3));

    auto ops = Ops(sim::Journal().Entries());
    // The calls that must appear in this order, with others allowed in between. Settings,
    // observers and the default mutes come before joinChannel, so they are in force when the room
    // is entered. The observer calls appear again after leaveSession, because removing an observer
    // goes through the same register function.
    const std::vector<std::string> order = {
        "createRtcEngine", "initialize", "setChannelMode", "enableVideo", "enableAudio", "enableLocalAudio",
        "enableLocalVideo", "setUserRole", "setAudioProfile", "enableAudioVolumeIndication",
        "enableWebSdkInteroperability", "registerAudioFrameObserver", "registerVideoFrameObserver",
        "setDefaultMuteAllRemoteAudioStreams", "setDefaultMuteAllRemoteVideoStreams", "joinChannel",
        "enableLocalAudio", "muteLocalAudioStream", "muteRemoteAudioStream", "startRtmpRelay", "stopRtmpRelay",
        "leaveChannel", "leaveSession", "registerAudioFrameObserver", "registerVideoFrameObserver"};
    int at = 0;
    for (const auto& op : order) {
        int found = Find(ops, op, at);
        ASSERT_GE(found, 0) << op << " missing after entry " << at;
        // Searching on from behind the last match is what enforces the order. It also lets
        // enableLocalAudio match twice, once during set-up and once for the publish.
        at = found + 1;
    }
    auto join = sim::Journal().EntriesOf("joinChannel");
    ASSERT_EQ(1u, join.size());
    // 4294967280 is 0xFFFFFFF0 in decimal, so the uid reaches the engine unchanged. The journal
    // has a fixed word where the token was passed.
    EXPECT_EQ("joinChannel(token, \"room-1\", \"{\"owner\":true,\"width\":640,\"height\":480,\"bitrate\":500}\", 4294967280)",
              join[0]);
    // The played uid 0x80000001 is 2147483649 and must not turn negative on its way to the engine.
    EXPECT_EQ("muteRemoteAudioStream(2147483649, false)", sim::Journal().EntriesOf("muteRemoteAudioStream")[0]);
    EXPECT_EQ("enableAudioVolumeIndication(500, 3, false)", sim::Journal().EntriesOf("enableAudioVolumeIndication")[0]);
}

TEST_F(AgBridge, EveryEngineEventBecomesItsRtcEvent) {
    Join();
    using H = agsdk::IRtcEngineEventHandler;
    // One engine callback and the host event it must lead to. `members` is the event's JSON
    // written as one name=value line per member, and empty when the event has none.
    struct Case {
        const char* name;
        std::function<void(H&)> emit;
        int code;  // 0: no event
        unsigned long long uid;
        std::string members;
    };
    const unsigned long long own = kUid;
    // Events about the local side carry the own uid, and those about a remote user carry that
    // user's. Uids such as 0xFFFFFFFF and 0x90000000 check that they are widened unsigned. Some
    // values are converted: offline reason 2 becomes 1 and 1 becomes 0, the packet delay is the
    // sum of two fields (30 + 12 = 42), and a width of 640 gives resolution 2 while 1920 gives 0.
    // Rows with code 0 are callbacks that the host must not hear of, such as video statistics with
    // a bitrate of 0.
    std::vector<Case> cases = {
        {"user joined", [](H& h) { h.onUserJoined(0xFFFFFFFFu, 1); }, 4, 0xFFFFFFFFULL, ""},
        {"user offline, reason 2", [](H& h) { h.onUserOffline(7, 2); }, 5, 7, "iOfflineReason=1\n"},
        {"user offline, reason 1", [](H& h) { h.onUserOffline(7, 1); }, 5, 7, "iOfflineReason=0\n"},
        {"connection lost", [](H& h) { h.onConnectionLost(); }, 2, own, ""},
        {"connection state 3", [](H& h) { h.onConnectionStateChanged(3, 1); }, 0, 0, ""},
        {"local video stats", [](H& h) { h.onLocalVideoStats({15, 400, 640, 480, 12}); }, 10, own, "iLossRatio=12\niMediaType=1\n"},
        {"local video stats, no bitrate", [](H& h) { h.onLocalVideoStats({15, 0, 640, 480, 12}); }, 0, 0, ""},
        {"remote video stats", [](H& h) { h.onRemoteVideoStats({9, 640, 480, 300, 3}); }, 11, 9, "iLossRatio=3\niMediaType=1\n"},
        {"local audio stats", [](H& h) { h.onLocalAudioStats({1, 48000, 32, 65535}); }, 10, own, "iLossRatio=65535\niMediaType=0\n"},
        {"remote audio stats", [](H& h) { h.onRemoteAudioStats({0x90000000u, 4, 30, 12, 6}); }, 11, 0x90000000ULL,
         "iLossRatio=6\niMediaType=0\niPacketDelay=42\n"},
        {"remote audio started", [](H& h) { h.onRemoteAudioStateChanged(5, 2, 0, 1); }, 7, 5, ""},
        {"remote audio state 2 reason 1", [](H& h) { h.onRemoteAudioStateChanged(5, 2, 1, 1); }, 0, 0, ""},
        {"first local state 0", [](H& h) { h.onLocalMediaState1(nullptr, 0, 0); }, 16, own, ""},
        {"first local state 3", [](H& h) { h.onLocalMediaState1(nullptr, 0, 3); }, 15, own, ""},
        {"second local state 1", [](H& h) { h.onLocalMediaState2(nullptr, 0, 1); }, 17, own, ""},
        {"second local state 3", [](H& h) { h.onLocalMediaState2(nullptr, 0, 3); }, 14, own, ""},
        {"first local video published", [](H& h) { h.onFirstLocalVideoFramePublished(3); }, 12, own, ""},
        {"first local audio published", [](H& h) { h.onFirstLocalAudioFramePublished(3); }, 13, own, ""},
        {"first remote video 640", [](H& h) { h.onFirstRemoteVideoDecoded(8, 640, 480, 1); }, 6, 8, "iVideoResolution=2\n"},
        {"first remote video 1920", [](H& h) { h.onFirstRemoteVideoDecoded(8, 1920, 1080, 1); }, 6, 8, "iVideoResolution=0\n"},
        {"remote video started", [](H& h) { h.onRemoteVideoStateChanged(8, 2, 0, 1); }, 6, 8, "iVideoResolution=2\n"},
        {"relay failed", [](H& h) { h.onRtmpStreamingStateChanged("rtmp://h/a/b", 4, 7); }, 20, own,
         "error=7\nstate=4\nurl=\"rtmp://h/a/b\"\n"},
        {"relay connecting", [](H& h) { h.onRtmpStreamingStateChanged("rtmp://h/a/b", 1, 0); }, 0, 0, ""},
        {"relay, null url", [](H& h) { h.onRtmpStreamingStateChanged(nullptr, 0, 0); }, 19, own, "error=0\nstate=0\nurl=\"\"\n"},
        {"error with null text", [](H& h) { h.onError(5, nullptr); }, 0, 0, ""},
        {"connection failed", [](H& h) { h.onConnectionStateChanged(5, 8); }, 2, own, "reason=8\n"},
    };
    // The cases run in order on one joined engine. The failed connection stays last because it
    // changes the join state, which is checked after the loop and would otherwise affect the cases
    // behind it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.ExpectOnlyEvent([&] { return sim::Emit(c.emit); }, 0, c.code, c.uid, c.members);
    }
    // State 5 marks the join failed; the volume report is kept for GetVolume.
    EXPECT_EQ(2, CAGEngineWrapper::Peek()->GetJoinState());
}

TEST_F(AgBridge, VolumeReportAndUidListFollowTheEvents) {
    Join();
    // The report has no list of speakers, only the total of 77. The microphone query returns that
    // total, while the speaker query stays at 0.
    ASSERT_TRUE(sim::Emit([](agsdk::IRtcEngineEventHandler& h) { h.onAudioVolumeIndication(nullptr, 0, 77); }));
    host.Settle();
    EXPECT_EQ(77, kiv::rtc::RTC_GetVolume(kSdkAgora, kiv::kDeviceMic));
    EXPECT_EQ(0, kiv::rtc::RTC_GetVolume(kSdkAgora, kiv::kDeviceSpeaker));
}

TEST_F(AgBridge, InitGuardsAndFailures) {
    // An empty app id releases the engine; the next Init builds a new one and joins.
    EXPECT_EQ(-1, kiv::rtc::RTC_Init(kSdkAgora, "", "room", 1, "", true, nullptr));
    // A failed Init has to leave neither an engine nor a wrapper behind, or the next Init would
    // find a half-built one.
    EXPECT_EQ(0, sim::EnginesAlive());
    EXPECT_EQ(nullptr, CAGEngineWrapper::Peek());
    EXPECT_EQ(0, InitAg());
    EXPECT_EQ(1, sim::EnginesAlive());
    // A second Init does nothing.
    size_t calls = sim::Journal().Entries().size();
    // The repeated call also answers 0, so its result does not tell whether it did anything. The
    // unchanged length of the journal does.
    EXPECT_EQ(0, InitAg());
    EXPECT_EQ(calls, sim::Journal().Entries().size());
    // Another version than 0 and 1 is refused.
    EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kSdkAgora));
    // The cast makes a version number for which there is no engine.
    EXPECT_EQ(-1, kiv::rtc::RTC_Init(static_cast<kiv::enumSdkVersion>(2), "a", "b", 1, "", true, nullptr));
    // UnInit before a successful Init calls no adapter.
    calls = sim::Journal().Entries().size();
    EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kSdkAgora));
    EXPECT_EQ(calls, sim::Journal().Entries().size());
}

TEST_F(AgBridge, FactoryFailureFailsInit) {
    // Without an engine Init fails, and a later publish must be refused with -1 and not reach for
    // an engine that is not there. Once the factory works again, the same process can initialise
    // normally.
    sim::SetFactoryFails(true);
    EXPECT_EQ(-1, InitAg());
    EXPECT_EQ(-1, kiv::rtc::RTC_StartAVPublish(kSdkAgora, kiv::kMediaAudio, kiv::kVideoRes640x480));
    sim::SetFactoryFails(false);
    EXPECT_EQ(0, InitAg());
}

TEST_F(AgBridge, RefusedJoinIsTriedAgainByTheNextInit) {
    sim::Journal().FailNext("joinChannel", 1);
    EXPECT_EQ(-1, InitAg());
    // The mark has to be cleared when the engine refuses the join. If it stayed set, the next Init
    // would be taken for a repeated one and would do nothing.
    EXPECT_FALSE(CAGEngineWrapper::Peek()->IsJoinRequested());
    EXPECT_EQ(0, InitAg());
    // The refused call is in the journal as well, so one failure and one success make two entries.
    EXPECT_EQ(2u, sim::Journal().EntriesOf("joinChannel").size());
    EXPECT_TRUE(host.WaitFor(1));
}

TEST_F(AgBridge, OperationsBeforeTheJoinAndTheirSdkCalls) {
    // Init succeeds but no join result ever comes, which holds the engine in the state between the
    // request and event 1. Publishing, voice changes, volume queries and local playback all answer
    // -1 in it.
    sim::SetJoinScript({sim::JoinAnswer::kNever});
    ASSERT_EQ(0, InitAg());
    EXPECT_EQ(-1, kiv::rtc::RTC_StartAVPublish(kSdkAgora, kiv::kMediaAudio, kiv::kVideoRes640x480));
    EXPECT_EQ(-1, kiv::rtc::RTC_ChangeVoice(kSdkAgora, kiv::kVoiceChanger1));
    EXPECT_EQ(-1, kiv::rtc::RTC_GetVolume(kSdkAgora, kiv::kDeviceMic));
    EXPECT_EQ(-1, kiv::rtc::RTC_StartPlayback(kSdkAgora, kiv::kMediaAudio, nullptr, kiv::kVideoRes640x480));
    // Stops check only that the engine exists.
    EXPECT_EQ(0, kiv::rtc::RTC_StopAVPlay(kSdkAgora, kiv::kMediaAudio, 5));
}

TEST_F(AgBridge, OperationTable) {
    Join();
    // One export call, the result it must return and exactly the engine calls it may make. An
    // empty list means that the engine is not called.
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::vector<std::string> entries;  // the engine calls it makes, in order
    };
    // A made-up address. The journal writes pointers as ptr, so the value plays no part in the
    // comparison.
    void* window = reinterpret_cast<void*>(0x1234);
    // A display share covers the simulated machine's screen.
    const std::string displayShare = kivtest::Fmt("startDisplayShare(3, {0, 0, %d, %d}, {1920, 1080, 5, 0, true, false, 0})",
                                                  GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    // The cases share one joined engine, so what an earlier row sets is still there for a later
    // one. A remote uid is cut to its low 32 bits: 0x100000005 reaches the engine as 5. A screen
    // share mutes the local video before it changes the source and unmutes it at the end, and it
    // encodes at 1920x1080 although 640x480 is passed. An unknown share kind goes through the same
    // steps but starts no capture. The observer calls return 1 on success, unlike the others with
    // their 0.
    std::vector<Case> cases = {
        {"publish screen kind: only the mutes", [] { return kiv::rtc::RTC_StartAVPublish(kSdkAgora, kiv::kMediaDesktop, kiv::kVideoRes640x480); }, 0, {}},
        {"publish video 1280", [] { return kiv::rtc::RTC_StartAVPublish(kSdkAgora, kiv::kMediaVideo, kiv::kVideoRes1280x720); }, 0,
         {"enableLocalVideo(true)", "setVideoEncoderConfiguration(1280, 720, 15, -1, 0, -1, 0, 0, 2)", "muteLocalVideoStream(false)"}},
        {"playback video without window", [] { return kiv::rtc::RTC_StartPlayback(kSdkAgora, kiv::kMediaVideo, nullptr, kiv::kVideoRes640x480); }, -1, {}},
        {"playback video", [window] { return kiv::rtc::RTC_StartPlayback(kSdkAgora, kiv::kMediaVideo, window, kiv::kVideoRes640x480); }, 0,
         {"setupLocalVideo(ptr, 2, \"\", 0)"}},
        {"stop remote video play: no call", [] { return kiv::rtc::RTC_StopAVPlay(kSdkAgora, kiv::kMediaVideo, 5); }, 0, {}},
        {"remote video play", [window] { return kiv::rtc::RTC_StartAVPlay(kSdkAgora, kiv::kMediaVideo, 0x100000005ULL, window, kiv::kVideoRes640x480); }, 0,
         {"muteRemoteVideoStream(5, false)", "setupRemoteVideo(ptr, 2, \"\", 5)"}},
        {"voice 7: no call", [] { return kiv::rtc::RTC_ChangeVoice(kSdkAgora, static_cast<kiv::enumVoiceChanger>(7)); }, 0, {}},
        {"voice 1", [] { return kiv::rtc::RTC_ChangeVoice(kSdkAgora, kiv::kVoiceChanger1); }, 0, {"setVoicePreset(2097153)"}},
        {"speaker volume", [] { return kiv::rtc::RTC_GetVolume(kSdkAgora, kiv::kDeviceSpeaker); }, 0, {}},
        {"share kind 5: no share call", [] { return kiv::rtc::RTC_StartScreenShare(kSdkAgora, 1, 5, kiv::kVideoRes640x480); }, 0,
         {"muteLocalVideoStream(true)", "setExternalVideoSource(ptr)", "setVideoEncoderConfiguration(1920, 1080, 15, -1, 0, -1, 0, 0, 2)",
          "muteLocalVideoStream(false)"}},
        {"share a display", [] { return kiv::rtc::RTC_StartScreenShare(kSdkAgora, 3, 1, kiv::kVideoRes640x480); }, 0,
         {"muteLocalVideoStream(true)", "setExternalVideoSource(ptr)", "setVideoEncoderConfiguration(1920, 1080, 15, -1, 0, -1, 0, 0, 2)",
          displayShare, "muteLocalVideoStream(false)"}},
        {"stop screen publish", [] { return kiv::rtc::RTC_StopAVPublish(kSdkAgora, kiv::kMediaDesktop); }, 0,
         {"stopScreenShare()", "muteLocalVideoStream(true)", "enableLocalVideo(false)"}},
        {"observer registered", [] { return kiv::rtc::RTC_RegisterRTCVideoFrameObserver(kSdkAgora, reinterpret_cast<void*>(0x99)); }, 1,
         {"queryInterface(4)", "registerVideoFrameObserver(ptr)"}},
        {"observer removed", [] { return kiv::rtc::RTC_UnregisterRTCVideoFrameObserver(kSdkAgora); }, 1,
         {"queryInterface(4)", "registerVideoFrameObserver(null)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal grows across the cases, so its length before the call marks where this
        // case's entries begin.
        size_t before = sim::Journal().Entries().size();
        EXPECT_EQ(c.result, c.call());
        auto all = sim::Journal().Entries();
        std::vector<std::string> made(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(c.entries, made);
    }
}

TEST_F(AgBridge, ScreenShareFeedsTheExternalSourceUntilUnInit) {
    Join();
    ASSERT_EQ(0, kiv::rtc::RTC_StartScreenShare(kSdkAgora, 0, 2, kiv::kVideoRes640x480));
    EXPECT_TRUE(sim::VideoSourceStarted());
    // Several consumed frames show that the source is fed continuously and not just once at the
    // start.
    EXPECT_TRUE(kivtest::WaitUntil([] { return sim::VideoFramesConsumed() >= 3; }));
    // A second share keeps one pump.
    ASSERT_EQ(0, kiv::rtc::RTC_StartScreenShare(kSdkAgora, 0, 2, kiv::kVideoRes640x480));
    // The share is not stopped first, so UnInit itself has to end the feeding while it is running.
    EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kSdkAgora));
}

TEST_F(AgBridge, WatchdogPostsOneTimeoutPerInit) {
    ShortTimeout(200);
    sim::SetJoinScript({sim::JoinAnswer::kNever});
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, InitAg());
    ASSERT_TRUE(host.WaitFor(2));
    // Only the lower bound is checked, since a loaded machine may deliver the event much later
    // than 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // The events are counted only after the watchdog has ended, because until then it could still
    // post a second time-out.
    ASSERT_TRUE(kivtest::WaitUntil([] { return !WatchdogRunning(); }));
    host.Settle();
    ASSERT_EQ(1u, host.EventsOf(2).size());
    EXPECT_EQ(0u, host.EventsOf(2)[0].uid);  // no join: the wrapper's uid is still 0
}

TEST_F(AgBridge, WatchdogStaysQuietAfterAJoinResult) {
    // Generous: the watchdog ends at the join result, and a result late on a loaded machine must
    // not pass for a time-out.
    ShortTimeout(5000);
    ASSERT_EQ(0, InitAg());
    ASSERT_TRUE(host.WaitFor(1));
    // A watchdog that has stopped posts nothing more, so finding no event 2 below is final.
    ASSERT_TRUE(kivtest::WaitUntil([] { return !WatchdogRunning(); }));
    host.Settle();
    EXPECT_TRUE(host.EventsOf(2).empty());
}

TEST_F(AgBridge, WatchdogTimesEachInitFromItsStart) {
    ShortTimeout(300);
    // A refused version keeps the watchdog polling without a version to watch.
    EXPECT_EQ(-1, kiv::rtc::RTC_Init(static_cast<kiv::enumSdkVersion>(2), "a", "b", 1, "", true, nullptr));
    auto first = std::chrono::steady_clock::now();
    // Used as a plain delay of 400 ms, longer than the 300 ms time-out. If time were counted from
    // the start of the watchdog and not from each Init, the next Init would time out at once.
    kivtest::WaitUntil([&] { return std::chrono::steady_clock::now() - first > std::chrono::milliseconds(400); });
    // The watchdog outlives the refused Init, so the Init below is taken up by one that is already
    // running.
    ASSERT_TRUE(WatchdogRunning());
    sim::SetJoinScript({sim::JoinAnswer::kNever});
    auto second = std::chrono::steady_clock::now();
    ASSERT_EQ(0, InitAg());
    ASSERT_TRUE(host.WaitFor(2));
    // Measured from just before the second Init, so any time carried over from the first would
    // make this too short.
    EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(300));
}

TEST_F(AgBridge, UnInitDuringACallWithEventsAndAudioFlowing) {
    Join();
    sim::StartAudioFeed({});
    ASSERT_EQ(0, kiv::rtc::RTC_StartPlayback(kSdkAgora, kiv::kMediaAudio, nullptr, kiv::kVideoRes640x480));
    ASSERT_EQ(0, kiv::rtc::RTC_StartScreenShare(kSdkAgora, 0, 2, kiv::kVideoRes640x480));
    std::atomic<bool> stop{false};
    // Fires callbacks from a second thread about every millisecond, so that they arrive before,
    // during and after UnInit. The flag is atomic because both threads use it.
    std::thread emitter([&] {
        while (!stop.load()) {
            sim::Emit([](agsdk::IRtcEngineEventHandler& h) {
                h.onUserJoined(3, 0);
                h.onAudioVolumeIndication(nullptr, 0, 5);
                h.onLocalAudioStats({1, 48000, 32, 1});
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // UnInit must find audio in full flow, so it waits until more than five frames have passed.
    ASSERT_TRUE(kivtest::WaitUntil([] { return sim::AudioFramesFed() > 5; }));
    EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kSdkAgora));
    // With the observer removed, the audio feed has nobody left to call, although it keeps running
    // until StopAudioFeed.
    EXPECT_FALSE(sim::HasAudioObserver());
    // A late join event after UnInit: the player is gone, local playback is refused.
    sim::Emit([](agsdk::IRtcEngineEventHandler& h) { h.onJoinChannelSuccess("room-1", 9, 0); });
    sim::Drain();
    EXPECT_EQ(-1, kiv::rtc::RTC_StartPlayback(kSdkAgora, kiv::kMediaAudio, nullptr, kiv::kVideoRes640x480));
    stop.store(true);
    // The thread uses `stop` by reference, so it has to be joined before the variable goes out of
    // scope.
    emitter.join();
    sim::StopAudioFeed();
    EXPECT_TRUE(host.WaitFor(3));
}

TEST_F(AgBridge, TheTokenNeverReachesTheLogOrTheJournal) {
    // Starts before Init, so that whatever is logged while the token is handed to the join is
    // covered too.
    kivtest::LogCapture log;
    ASSERT_EQ(0, InitAg());
    ASSERT_TRUE(host.WaitFor(1));
    // Engine texts that echo the token are masked.
    sim::Emit([](agsdk::IRtcEngineEventHandler& h) {
        // The token comes back from the engine in three places: an error text, the result of an
        // API call, and the query of a relay URL.
        std::string echo = std::string("bad token ") + kToken;
        h.onError(17, echo.c_str());
        h.onApiCallExecuted(0, "renewToken", kToken);
        h.onRtmpStreamingStateChanged((std::string("rtmp://h/a/s?t=") + kToken).c_str(), 2, 0);
    });
    host.Settle();
    kiv::rtc::RTC_StartAVPublish(kSdkAgora, kiv::kMediaAudio, kiv::kVideoRes640x480);
    kiv::rtc::RTC_UnInit(kSdkAgora);
    host.WaitFor(3);
    std::string text = log.Text();
    // Finding the masked text proves that the error was logged at all. Without this the next check
    // would also pass on a log with nothing in it.
    EXPECT_NE(std::string::npos, text.find("bad token ***"));
    EXPECT_EQ(std::string::npos, text.find(kToken));
    // The journal records the arguments of engine calls, joinChannel among them, so every entry is
    // searched.
    for (const auto& entry : sim::Journal().Entries()) EXPECT_EQ(std::string::npos, entry.find(kToken)) << entry;
}

}  // namespace

namespace {

// A host with only the library configures the simulated engines through the environment.
TEST(RtcSimEnvironment, JoinScriptAndToneFromTheEnvironment) {
    setenv("KIVSIM_RTC_JOIN", "fail", 1);
    setenv("KIVSIM_RTC_TONE_HZ", "440", 1);
    {
        RtcHost host;
        // The variables are needed only while RtcHost is being set up. Removing them right away
        // keeps the scripted failure and the tone out of later tests in this process.
        unsetenv("KIVSIM_RTC_JOIN");
        unsetenv("KIVSIM_RTC_TONE_HZ");
        ASSERT_EQ(0, InitAg());
        ASSERT_TRUE(host.WaitFor(2));
        // The scripted failure reaches the host with the same event and reason as the failed
        // connection state in the event table above.
        EXPECT_EQ("reason=8\n", PythonMembers(host.EventsOf(2)[0].json));
        // No test code started an audio feed here, so the frames come from the tone set in the
        // environment. They flow even though the join failed.
        EXPECT_TRUE(kivtest::WaitUntil([] { return sim::AudioFramesFed() > 3; }));
        EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kSdkAgora));
        // Ends the feed explicitly after UnInit, so that it does not run on into whatever test
        // comes next.
        sim::StopAudioFeed();
    }
}

}  // namespace
