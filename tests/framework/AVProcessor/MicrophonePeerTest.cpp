// The simulated microphone, speaking, through the encoder and a publish sender to nginx; a
// player records the stream from nginx; ffprobe reads it as AAC 16 kHz mono of the captured duration, and
// ffmpeg's decode of it carries the speech.
#include <gtest/gtest.h>

#include <cstdlib>

#include "EncodeTestUtil.h"
#include "common/KIVUtility.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVCapture/AudioCapture.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVProcessor/AudioEncodeProcessor.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "peers/PublishMedia.h"
#include "peers/RtmpPeers.h"
#include "platform/Machine.h"
#include "platform/MicrophoneSim.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Connections established with 127.0.0.1:port, counted on both ends (from /proc/net/tcp).
int EstablishedTo(int port) {
    std::string table = kivtest::ReadFile("/proc/net/tcp");
    char needle[32];
    std::snprintf(needle, sizeof needle, ":%04X ", port);
    int count = 0;
    size_t lineStart = 0;
    while (lineStart < table.size()) {
        size_t end = table.find('\n', lineStart);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(lineStart, end - lineStart);
        if (line.find(needle) != std::string::npos && line.find(" 01 ") != std::string::npos) ++count;
        lineStart = end + 1;
    }
    return count;
}

void NoEvent(int, void*) {}

struct PeerCase {
    const char* name;
    int codec;
    const char* codecName;  // what ffprobe reads
    int frameSamples;
};
// Test names stay the same from build to build.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class MicrophonePeer : public ::testing::TestWithParam<PeerCase> {};

INSTANTIATE_TEST_SUITE_P(Codecs, MicrophonePeer,
                         ::testing::Values(PeerCase{"aac", 10, "aac", 1024}, PeerCase{"speex", 11, "speex", 320}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MicrophonePeer, TenSecondsOfSpeechReachNginx) {
    const PeerCase& c = GetParam();
    kivtest::TempDir dir;
    std::vector<short> speech = kivtest::MakeSpeech(dir.path(), "Hello from the simulated microphone. This is a test.");
    ASSERT_GT(speech.size(), 16000u);
    ASSERT_TRUE(kivtest::WriteWav16k(dir.File("speech.wav"), speech));
    kivsim::ResetMachine();
    { DeviceTimings t; t.settleDelayMs = 0; DeviceTimings::SetForTest(t); }
    kivsim::MicrophoneSource source;
    source.kind = kivsim::MicrophoneSource::kWav;
    source.wavPath = dir.File("speech.wav");
    kivsim::SetMicrophoneSource("", source);

    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("mic");
    // The player waits on nginx for the stream, so it records it from its first tag; it writes
    // each packet through at once, so the file can be watched while it grows.
    kivtest::Process player;
    ASSERT_TRUE(player.Start({"ffmpeg", "-y", "-loglevel", "error", "-i", url, "-c", "copy", "-flush_packets", "1",
                              dir.File("got.flv")},
                             dir.File("player.log")));
    ASSERT_TRUE(kivtest::WaitUntil([&] { return EstablishedTo(nginx.port()) >= 2; }, 10s));

    webrtc::CAVDeviceHelper devices;
    ASSERT_EQ(devices.Init(), 0);
    CAudioCapture capture(&devices);
    auto encoder = std::make_shared<CAudioEncodeProcessor>();
    AVParam param;
    param.audio.iAudioCodecId = c.codec;
    ASSERT_EQ(encoder->Init(&param), 0);
    RtmpParam rtmp;
    ASSERT_EQ(KIVUtility::parse_rtmp_url(url, &rtmp), 0);
    auto sender = std::make_shared<CRTMPSender>();
    sender->m_sinkInfo.m_iId = 10000;
    ASSERT_EQ(sender->SetParam(1, rtmp, &NoEvent, nullptr), 0);
    ASSERT_EQ(sender->StartSink(), 0) << nginx.Log();
    encoder->AddSink(sender);

    AVParam captureParam;
    const long long start = kivsim::DeliveredMicrophoneBlocks();
    ASSERT_EQ(capture.StartCapture(&captureParam), 0);
    capture.AddProcessor(encoder);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::DeliveredMicrophoneBlocks() - start >= 1000; }, 30s));
    capture.StopCapture();
    const long long blocks = kivsim::DeliveredMicrophoneBlocks() - start;
    encoder->UnInit();  // drains the encoder into the sender
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sender->Queue().Count() == 0; }, 10s));
    sender->StopSink();
    // nginx keeps the player waiting for a next publisher: once every frame is in its file, it
    // is stopped (and writes its trailer).
    const size_t frames = static_cast<size_t>(blocks * 160 / c.frameSamples);
    size_t got = 0;
    EXPECT_TRUE(kivtest::WaitUntil(
        [&] {
            std::vector<kivtest::FlvTag> tags;
            kivtest::ReadFlvTags(dir.File("got.flv"), tags);
            got = tags.size();
            return got + frames / 50 >= frames;  // a player may miss the first few frames
        },
        10s))
        << got << " of " << frames << " tags " << kivtest::ReadFile(dir.File("player.log"));
    player.Stop();
    devices.UnInit();

    kivtest::RunResult probe = kivtest::Run({"ffprobe", "-v", "error", "-show_entries",
                                             "stream=codec_name,sample_rate,channels:format=duration", "-of",
                                             "default=noprint_wrappers=1", dir.File("got.flv")});
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_NE(probe.output.find(std::string("codec_name=") + c.codecName), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=16000"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=1"), std::string::npos) << probe.output;
    const size_t at = probe.output.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe.output;
    const double duration = std::atof(probe.output.c_str() + at + 9);
    std::printf("%s: %lld blocks captured, ffprobe duration %.3f s\n", c.name, blocks, duration);
    EXPECT_NEAR(duration, blocks / 100.0, 0.2) << probe.output;
    EXPECT_NEAR(duration, 10.0, 0.2) << probe.output;

    std::vector<short> decoded = kivtest::DecodeToPcm(dir.File("got.flv"));
    EXPECT_NEAR(decoded.size() / 16000.0, blocks / 100.0, 0.2);
    std::vector<short> sent;
    while (sent.size() < decoded.size()) sent.insert(sent.end(), speech.begin(), speech.end());
    sent.resize(decoded.size());
    EXPECT_GT(kivtest::EnvelopeCorrelation(sent, decoded, 50), 0.5) << "the speech is heard in the decode";
    kivsim::ResetMachine();
}

}  // namespace
