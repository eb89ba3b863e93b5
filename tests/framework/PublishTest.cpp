// Publishing and previews through the exports alone: the simulated microphone to several URLs
// on real nginx servers, read back with ffprobe; the failures a host can cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "common/BytePool.h"
#include "common/DataBufferMgr.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "kiv/kiv.h"
#include "peers/RtmpPeers.h"
#include "peers/ScriptedRtmpPeer.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/CameraSim.h"
#include "platform/D3D9.h"
#include "platform/DirectSound.h"
#include "platform/MicrophoneSim.h"
#include "platform/WinUser.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

Json::Value UrlList(const std::vector<std::string>& urls) {
    Json::Value value(Json::objectValue);
    value["rtmpUrl"] = Json::Value(Json::arrayValue);
    for (const std::string& url : urls) value["rtmpUrl"].append(url);
    return value;
}

AVParam AudioRecord(int codec) {
    AVParam p;
    p.bHasAudio = true;
    p.audio.iAudioCodecId = codec;
    return p;
}

// What ffprobe reads from a live URL: "codec,sample rate,channels" of its audio stream.
std::string ProbeAudio(const std::string& url) {
    kivtest::RunResult r = kivtest::Run({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-select_streams", "a:0",
                                         "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
                                         url},
                                        std::chrono::seconds(30));
    return r.output;
}

// How many cameras (or microphones) capture now.
size_t Capturing(bool camera) { return (camera ? kivsim::RunningCameras() : kivsim::RunningMicrophones()).size(); }
// True once ffmpeg has read `frames` packets of the URL's stream of `kind` ("a" or "v"): what it
// reads was sent after the call, so the publish is still being fed.
bool ReadsFrames(const std::string& url, const char* kind, int frames) {
    const std::string stream = std::string("0:") + kind + ":0", count = "-frames:" + std::string(kind);
    kivtest::RunResult r = kivtest::Run({"ffmpeg", "-v", "error", "-nostdin", "-rw_timeout", "15000000",
                                         "-analyzeduration", "500000", "-i", url, "-map", stream, count,
                                         std::to_string(frames), "-c", "copy", "-f", "framecrc", "-"},
                                        std::chrono::seconds(40));
    int read = 0;
    for (size_t at = r.output.find("\n0,"); at != std::string::npos; at = r.output.find("\n0,", at + 1)) ++read;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return read >= frames;
}

// The longest run of 16-bit samples that count up by one (modulo 32768): what a counter
// microphone sent, arrived whole and in order.
size_t LongestCount(const std::string& pcm) {
    size_t longest = 0, run = 0;
    int last = -2;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const int v = static_cast<uint8_t>(pcm[i]) | (static_cast<uint8_t>(pcm[i + 1]) << 8);
        run = v == (last + 1) % 32768 && v != 0 ? run + 1 : 1;
        longest = std::max(longest, run);
        last = v;
    }
    return longest;
}

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        DeviceTimings t;
        t.settleDelayMs = 0;
        DeviceTimings::SetForTest(t);
        ASSERT_EQ(kiv::Init(), 0);
        // The previews' renderer opens on the device manager's window, made on its own thread.
        ASSERT_TRUE(kivtest::WaitUntil([] { return g_hDetectorWnd.load() != nullptr; }));
    }
    void TearDown() override {
        kiv::UnInit();
        EXPECT_TRUE(kivsim::RunningMicrophones().empty()) << "a microphone is still capturing";
        kivsim::ResetMachine();
        PublishTimings::SetForTest(PublishTimings{});
    }
};

}  // namespace

TEST_F(PublishTest, TheMicrophoneReachesEverySendingUrl) {
    kivtest::NginxRtmpServer a, b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    const int closedPort = kivtest::FreeLoopbackPort();
    const std::vector<std::string> urls{a.Url("one"), "rtmp://127.0.0.1:" + std::to_string(closedPort) + "/live/gone",
                                        b.Url("three")};
    AVParam p = AudioRecord(10);
    // The first URL to send ends the wait: either live one may be first.
    const int id = kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList(urls), &p);
    ASSERT_TRUE(id == 10000 || id == 10002) << id;
    // The closed URL gives up after its tries; the other two send.
    ASSERT_TRUE(kivtest::WaitUntil([] { return kiv::live::GetMultiPublishStatus() == 0b101; }, std::chrono::seconds(20)));
    EXPECT_EQ(ProbeAudio(urls[0]), "aac,16000,1\n");
    EXPECT_EQ(ProbeAudio(urls[2]), "aac,16000,1\n");

    // A second start while publishing is refused; after the stop it works again.
    AVParam again = AudioRecord(10);
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({urls[0]}), &again), -1);
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), 0);
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), -1);
    EXPECT_TRUE(kivsim::RunningMicrophones().empty());
    AVParam speex = AudioRecord(11);
    ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({b.Url("speex")}), &speex), 10000);
    EXPECT_EQ(ProbeAudio(b.Url("speex")), "speex,16000,1\n");
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), 0);
}

TEST_F(PublishTest, StartsThatCannotPublishLeaveNothingBehind) {
    PublishTimings fast;
    fast.retryPauseUnitMs = 10;
    fast.publishWaitMs = 3000;
    PublishTimings::SetForTest(fast);
    const std::string closed = "rtmp://127.0.0.1:" + std::to_string(kivtest::FreeLoopbackPort()) + "/live/x";
    struct Case {
        const char* name;
        Json::Value value;
        int result;
    } cases[] = {
        {"not an object", Json::Value("rtmp://x"), -3},
        {"no rtmpUrl", Json::Value(Json::objectValue), -3},
        {"rtmpUrl not an array", [] { Json::Value v(Json::objectValue); v["rtmpUrl"] = "x"; return v; }(), -3},
        {"an empty list", UrlList({}), -3},
        {"no URL connects", UrlList({closed}), -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVParam p = AudioRecord(10);
        EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, c.value, &p), c.result);
        EXPECT_TRUE(kivsim::RunningMicrophones().empty()) << "the failed start left the microphone open";
        EXPECT_EQ(kiv::live::StopMultiPublish(10000), -1);  // nothing to stop
    }

    // An unsupported codec keeps the start "in progress" until the stop clears it.
    AVParam bad = AudioRecord(12);
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({closed}), &bad), -1);
    AVParam good = AudioRecord(10);
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({closed}), &good), -1);
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), 0);

    EXPECT_EQ(kiv::live::StopMultiPublish(12345), -1);
    EXPECT_EQ(kiv::live::StopMultiPublish(30000), 0);
    Json::Value empty = UrlList({});
    AVParam video;
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaVideo, empty, &video), -1);
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaDesktop, empty, &video), -1);
}

TEST_F(PublishTest, WithoutAMicrophoneTheStartFails) {
    kiv::UnInit();
    kivsim::SetAudioEndpoints({kivsim::MakeSpeaker("Speaker", 1)});
    ASSERT_EQ(kiv::Init(), 0);
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    AVParam p = AudioRecord(10);
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({server.Url("x")}), &p), -1);
    EXPECT_EQ(kiv::live::StartPlayback(kiv::kMediaAudio, 0, AUDIO_CODECID_AAC), -1);
}

TEST_F(PublishTest, TheMicrophonePreviewHoldsItsOwnUseOfTheCapture) {
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(kiv::live::StartPlayback(kiv::kMediaAudio, 0, AUDIO_CODECID_SPEEX), 104);
    AVParam p = AudioRecord(10);
    ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({server.Url("p")}), &p), 10000);
    // The preview took Speex first: the publish keeps to it.
    EXPECT_EQ(ProbeAudio(server.Url("p")), "speex,16000,1\n");
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), 0);
    EXPECT_EQ(kivsim::RunningMicrophones().size(), 1u);  // the preview still holds it
    EXPECT_EQ(kiv::live::StopPlayback(104), 0);
    EXPECT_TRUE(kivsim::RunningMicrophones().empty());
    EXPECT_EQ(kiv::live::StopPlayback(104), -1);
    EXPECT_EQ(kiv::live::StopPlayback(7), -1);
}

TEST_F(PublishTest, TheCameraGoesToTheFirstUrlAndItsPreviewToTheWindow) {
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    AVParam p;
    p.bHasVideo = true;
    p.video.iWidth = 0;  // the camera's own size
    p.video.iHeight = 0;
    ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaVideo, UrlList({server.Url("cam"), server.Url("unused")}), &p),
              20000);
    kivtest::RunResult r = kivtest::Run({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-select_streams", "v:0",
                                         "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                                         server.Url("cam")},
                                        std::chrono::seconds(30));
    EXPECT_EQ(r.output, "h264,640,480\n");

    // The preview holds its own use of the camera.
    const long long window = 0x5151;
    EXPECT_EQ(kiv::live::StartPlayback(kiv::kMediaVideo, window, AUDIO_CODECID_AAC), 105);
    EXPECT_TRUE(kivtest::WaitUntil(
        [&] { return kivsim::GetDisplayCounters(reinterpret_cast<HWND>(window)).presents > 3; }));
    EXPECT_EQ(kiv::live::StopMultiPublish(20000), 0);
    EXPECT_EQ(kivsim::RunningCameras().size(), 1u);
    EXPECT_EQ(kiv::live::StopPlayback(105), 0);
    EXPECT_TRUE(kivsim::RunningCameras().empty());

    // A camera start whose URL nobody serves fails and keeps no camera.
    AVParam q;
    const std::string closed = "rtmp://127.0.0.1:" + std::to_string(kivtest::FreeLoopbackPort()) + "/live/x";
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaVideo, UrlList({closed}), &q), -1);
    EXPECT_TRUE(kivsim::RunningCameras().empty());
}

// A stop that finds nothing of its own running gives back no use of the capture: a publish (or a
// preview) on it goes on capturing and sending.
TEST_F(PublishTest, AStopOfWhatDoesNotRunLeavesTheOtherUserCapturing) {
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    const long long window = 0x5454;
    struct Case {
        const char* name;
        bool camera;
        std::function<void()> start;  // the user that must go on
        std::function<int()> stop;    // the call that must not take its capture away
        int stopResult;
        const char* probe;  // what the server must still get, when a publish runs
        std::function<void()> end;
    };
    const Case cases[] = {
        {"microphone preview stopped under an audio publish", false,
         [&] {
             AVParam p = AudioRecord(10);
             ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({server.Url("mic")}), &p), 10000);
         },
         [] { return kiv::live::StopPlayback(104); }, -1, "a:0", [] { kiv::live::StopMultiPublish(10000); }},
        {"camera preview stopped under a camera publish", true,
         [&] {
             AVParam p;
             ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaVideo, UrlList({server.Url("cam")}), &p), 20000);
         },
         [] { return kiv::live::StopPlayback(105); }, -1, "v:0", [] { kiv::live::StopMultiPublish(20000); }},
        {"camera publish stopped that never ran, under a camera preview", true,
         [&] { ASSERT_EQ(kiv::live::StartPlayback(kiv::kMediaVideo, window, AUDIO_CODECID_AAC), 105); },
         [] { return kiv::live::StopMultiPublish(20000); }, 0, nullptr, [] { kiv::live::StopPlayback(105); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.start();
        if (HasFatalFailure()) return;
        auto running = [&] { return Capturing(c.camera); };
        ASSERT_EQ(running(), 1u);
        EXPECT_EQ(c.stop(), c.stopResult);
        EXPECT_EQ(running(), 1u) << "the capture was taken from under its user";
        if (c.probe) {
            if (!c.camera) {
                EXPECT_EQ(kiv::live::GetMultiPublishStatus(), 1);
            }
            kivtest::RunResult r =
                kivtest::Run({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-select_streams", c.probe,
                              "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                              server.Url(c.camera ? "cam" : "mic")},
                             std::chrono::seconds(30));
            EXPECT_EQ(r.output, c.camera ? "h264\n" : "aac\n");
        }
        c.end();
        EXPECT_EQ(running(), 0u);
    }
}

// Starting a preview or a camera publish again replaces the element; the one replaced gives its
// use of the capture back, so one stop ends the capture.
TEST_F(PublishTest, StartedTwiceThenStoppedLeavesNothingCapturing) {
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    const long long window = 0x5353;
    struct Case {
        const char* name;
        bool camera;
        std::function<int(int)> start;  // the n-th start's result
        int id;
        std::function<int()> stop;
    };
    const Case cases[] = {
        {"microphone preview", false, [](int) { return kiv::live::StartPlayback(kiv::kMediaAudio, 0, AUDIO_CODECID_AAC); },
         104, [] { return kiv::live::StopPlayback(104); }},
        {"camera preview", true,
         [&](int) { return kiv::live::StartPlayback(kiv::kMediaVideo, window, AUDIO_CODECID_AAC); }, 105,
         [] { return kiv::live::StopPlayback(105); }},
        {"camera publish", true,
         [&](int n) {
             AVParam p;
             return kiv::live::StartMultiPublish(kiv::kMediaVideo, UrlList({server.Url("cam" + std::to_string(n))}), &p);
         },
         20000, [] { return kiv::live::StopMultiPublish(20000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto running = [&] { return Capturing(c.camera); };
        ASSERT_EQ(c.start(1), c.id);
        ASSERT_EQ(c.start(2), c.id);
        EXPECT_EQ(running(), 1u);
        EXPECT_EQ(c.stop(), 0);
        EXPECT_EQ(running(), 0u) << "the replaced element kept its use";
    }
}

// The preview refuses a codec it cannot size segments for before storing it: the publish that
// follows chooses its own.
TEST_F(PublishTest, AnUnsupportedPreviewCodecDoesNotBlockTheNextPublish) {
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(kiv::live::StartPlayback(kiv::kMediaAudio, 0, static_cast<AUDIO_CODECID>(12)), -1);
    EXPECT_TRUE(kivsim::RunningMicrophones().empty());
    AVParam p = AudioRecord(10);
    ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({server.Url("after")}), &p), 10000);
    EXPECT_EQ(ProbeAudio(server.Url("after")), "aac,16000,1\n");
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), 0);
}

namespace {
std::atomic<long long> g_poolAllocations{0};
void* CountingAllocate(std::size_t bytes) {
    ++g_poolAllocations;
    return std::malloc(bytes);
}
}  // namespace

// A preview whose output cannot start fails its start and keeps nothing; one whose output stalls
// (a renderer that never plays, a window that went away) keeps its memory bounded however long
// the capture runs.
TEST_F(PublishTest, APreviewThatCannotShowFailsOrKeepsItsMemoryBounded) {
    kiv::UnInit();
    kivsim::SetCaptureClock(kivsim::CaptureClock::kPump);
    kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
    ASSERT_EQ(kiv::Init(), 0);

    // Starts that cannot show anything.
    const HWND gone = kivsim::CreateHostWindow(320, 240);
    kivsim::DestroyHostWindow(gone);
    struct Refused {
        const char* name;
        std::function<int()> start;
    };
    const Refused refused[] = {
        {"renderer that cannot open",
         [] {
             kivsim::InjectFailure("DirectSoundCreate8", E_FAIL, kivsim::kAlways);
             return kiv::live::StartPlayback(kiv::kMediaAudio, 0, AUDIO_CODECID_AAC);
         }},
        {"null window", [] { return kiv::live::StartPlayback(kiv::kMediaVideo, 0, AUDIO_CODECID_AAC); }},
        {"destroyed window",
         [&] {
             return kiv::live::StartPlayback(kiv::kMediaVideo, static_cast<long long>(reinterpret_cast<UINT_PTR>(gone)),
                                             AUDIO_CODECID_AAC);
         }},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.start(), -1);
        kivsim::ClearFailures();
        EXPECT_TRUE(kivsim::RunningMicrophones().empty());
        EXPECT_TRUE(kivsim::RunningCameras().empty());
    }

    // A renderer that never plays (its clock does not move): 10,000 blocks later the pool has made
    // no new blocks for the preview's queue.
    ASSERT_TRUE(kivtest::WaitUntil([] { return g_hDetectorWnd.load() != nullptr; }));
    kivsim::SetSoundClock(kivsim::SoundClock::kManual);
    ASSERT_EQ(kiv::live::StartPlayback(kiv::kMediaAudio, 0, AUDIO_CODECID_AAC), 104);
    CBytePool::SetAllocatorForTest(&CountingAllocate);
    kivsim::PumpMicrophoneBlocks(5000);
    const long long warm = g_poolAllocations.load();
    kivsim::PumpMicrophoneBlocks(5000);
    const long long grown = g_poolAllocations.load() - warm;
    CBytePool::SetAllocatorForTest(nullptr);
    EXPECT_LT(grown, 10) << "the preview's queue grows with the capture";
    EXPECT_EQ(kiv::live::StopPlayback(104), 0);

    // A window destroyed under a running camera preview: 300 frames later no picture is kept.
    const HWND window = kivsim::CreateHostWindow(640, 480);
    ASSERT_EQ(kiv::live::StartPlayback(kiv::kMediaVideo, static_cast<long long>(reinterpret_cast<UINT_PTR>(window)),
                                       AUDIO_CODECID_AAC),
              105);
    ASSERT_TRUE(kivtest::WaitUntil([&] {
        kivsim::PumpCameraFrames(1);
        return kivsim::GetDisplayCounters(window).presents > 0;
    }));
    kivsim::DestroyHostWindow(window);
    const int before = CDataBufferMgr::s_data_count.load();
    kivsim::PumpCameraFrames(300);
    EXPECT_LT(CDataBufferMgr::s_data_count.load() - before, 90) << "pictures pile up for a display that ended";
    EXPECT_EQ(kiv::live::StopPlayback(105), 0);
    EXPECT_TRUE(kivsim::RunningCameras().empty());
}

// While the host asks for hide-play, the camera preview draws into its window without showing it.
TEST_F(PublishTest, HidePlayKeepsThePreviewWindowHidden) {
    const HWND window = kivsim::CreateHostWindow(640, 480, false);
    ASSERT_EQ(kiv::vod::SetHidePlay(true), 0);
    ASSERT_EQ(kiv::live::StartPlayback(kiv::kMediaVideo, static_cast<long long>(reinterpret_cast<UINT_PTR>(window)),
                                       AUDIO_CODECID_AAC),
              105);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(window).presents > 5; }));
    EXPECT_FALSE(kivsim::GetWindowInfo(window)->visible);
    // The flag is read as the display goes: cleared, the window comes back.
    ASSERT_EQ(kiv::vod::SetHidePlay(false), 0);
    EXPECT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetWindowInfo(window)->visible; }));
    EXPECT_EQ(kiv::live::StopPlayback(105), 0);
    kivsim::DestroyHostWindow(window);
}

// A server that answers the publish and closes a moment later (as one does for a stream name
// already taken) has refused it: the start fails rather than answering an id that sends nothing.
TEST_F(PublishTest, AServerThatAcceptsThenClosesFailsTheStart) {
    PublishTimings t;
    t.publishRefuseWindowMs = 3000;
    PublishTimings::SetForTest(t);
    kivtest::ScriptedRtmpPeer refusing;
    ASSERT_GT(refusing.port(), 0);
    std::atomic<bool> served{false};
    std::thread server([&] {
        served = refusing.ServePublish();
        refusing.WaitClosed(std::chrono::milliseconds(300));  // takes the stream for a moment
        refusing.CloseClient();
    });
    AVParam p = AudioRecord(10);
    EXPECT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({refusing.Url("taken")}), &p), -3);
    server.join();
    EXPECT_TRUE(served.load());
    EXPECT_EQ(kiv::live::GetMultiPublishStatus(), 0);
    EXPECT_TRUE(kivsim::RunningMicrophones().empty());
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), -1);
}

// The request line shows every URL masked, in the log and on standard output; the success line
// is not an error.
TEST_F(PublishTest, ThePublishRequestIsLoggedWithItsUrlsMasked) {
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = server.Url("keyed") + "?key=s3cr3t";
    struct Case {
        int level;
        int successLines;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}}) {
        SCOPED_TRACE(kivtest::Fmt("log level %d", c.level));
        kivtest::LogCapture log(c.level);
        testing::internal::CaptureStdout();
        AVParam p = AudioRecord(10);
        const int id = kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({url}), &p);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(id, 10000);
        EXPECT_EQ(kiv::live::StopMultiPublish(10000), 0);
        EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
        EXPECT_NE(out.find("?***"), std::string::npos) << out;
        const std::string text = log.Text();
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
        EXPECT_EQ(log.Count("Audio StartMultiPublish succeed----publish_id: 10000"), c.successLines) << text;
    }
}

// One microphone feeds its publish, its preview and, through a second graph, an MP3 recording
// at once: the preview plays the microphone's samples whole and in order, the recording holds
// the time it ran, and the publish is still fed once both started.
TEST_F(PublishTest, TheMicrophoneFeedsItsPublishPreviewAndRecordingAtOnce) {
    kivsim::MicrophoneSource counter;
    counter.kind = kivsim::MicrophoneSource::kCounter;
    kivsim::SetMicrophoneSource("", counter);
    kivsim::SetSoundClock(kivsim::SoundClock::kManual);
    kivsim::ClearPlayedSound();
    struct RealTimeSound {
        ~RealTimeSound() {
            kivsim::SetSoundClock(kivsim::SoundClock::kRealTime);
            kivsim::ClearPlayedSound();
        }
    } restoreSound;
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    AVParam p = AudioRecord(10);
    ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({server.Url("mic")}), &p), 10000);
    ASSERT_EQ(kiv::live::StartPlayback(kiv::kMediaAudio, 0, AUDIO_CODECID_AAC), 104);
    kivtest::TempDir dir;
    const std::string mp3 = dir.File("beside.mp3");
    ASSERT_EQ(kiv::live::StartRecord(kiv::kMediaAudio, mp3.c_str(), nullptr, nullptr), 106);
    EXPECT_EQ(kivsim::RunningMicrophones().size(), 2u);
    const auto recordStart = std::chrono::steady_clock::now();

    // The preview's renderer plays one segment (1024 samples) per advance; each advance waits
    // for a little more than a segment's worth of blocks (seven of 160 samples: two graphs run,
    // so the count grows by two every 10 ms) and for the renderer's refill, so that no segment
    // plays short and the preview's queue hardly grows.
    for (int i = 0; i < 24; ++i) {
        const long long blocks = kivsim::DeliveredMicrophoneBlocks();
        ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::DeliveredMicrophoneBlocks() >= blocks + 2 * 7; }));
        const int refills = kivsim::CallCount("IDirectSoundBuffer::Unlock");
        ASSERT_EQ(kivsim::AdvanceSoundBuffers(), 1);
        ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::CallCount("IDirectSoundBuffer::Unlock") > refills; }));
    }
    EXPECT_GE(LongestCount(kivsim::PlayedSound()), 8u * 1024) << "the preview did not play the microphone's blocks";
    EXPECT_TRUE(ReadsFrames(server.Url("mic"), "a", 40)) << "the publish stopped getting blocks";

    EXPECT_EQ(kiv::live::StopRecord(106), 0);
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStart).count();
    kivtest::RunResult r =
        kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", mp3});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NEAR(std::stod(r.output), recorded, 0.5);
    EXPECT_EQ(kiv::live::StopPlayback(104), 0);
    EXPECT_EQ(kiv::live::StopMultiPublish(10000), 0);
}

// The camera feeds its preview window and its publish at once.
TEST_F(PublishTest, TheCameraFeedsItsPreviewAndItsPublishAtOnce) {
    kivtest::NginxRtmpServer server;
    ASSERT_TRUE(server.Start());
    AVParam p;
    p.bHasVideo = true;
    ASSERT_EQ(kiv::live::StartMultiPublish(kiv::kMediaVideo, UrlList({server.Url("cam")}), &p), 20000);
    const long long window = 0x5252;
    ASSERT_EQ(kiv::live::StartPlayback(kiv::kMediaVideo, window, AUDIO_CODECID_AAC), 105);
    const auto presents = [&] { return kivsim::GetDisplayCounters(reinterpret_cast<HWND>(window)).presents; };
    EXPECT_TRUE(kivtest::WaitUntil([&] { return presents() > 3; }));
    EXPECT_TRUE(ReadsFrames(server.Url("cam"), "v", 20)) << "the publish stopped getting frames";
    const auto shown = presents();
    EXPECT_TRUE(kivtest::WaitUntil([&] { return presents() > shown + 3; })) << "the preview stopped getting frames";
    EXPECT_EQ(kiv::live::StopPlayback(105), 0);
    EXPECT_EQ(kiv::live::StopMultiPublish(20000), 0);
}
