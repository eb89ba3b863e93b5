// Publishing and previews through the exports alone: the simulated microphone to several URLs
// on real nginx servers, read back with ffprobe; the failures a host can cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <json/json.h>

#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "kiv/kiv.h"
#include "peers/RtmpPeers.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/CameraSim.h"
#include "platform/D3D9.h"
#include "platform/DirectSound.h"
#include "platform/MicrophoneSim.h"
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
