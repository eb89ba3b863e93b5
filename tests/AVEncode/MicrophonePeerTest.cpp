// The simulated microphone, speaking, through the encoder and a publish sender to ffmpeg as
// the RTMP server, which records the stream; ffprobe reads it as AAC 16 kHz mono of the captured duration, and
// ffmpeg's decode of it carries the speech.
#include <gtest/gtest.h>

#include <cstdlib>

#include "EncodeTestUtil.h"
#include "common/KIVUtility.h"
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

// The sender needs an event callback, but this case judges the recording instead of the events.
void NoEvent(int, void*) {}

TEST(MicrophonePeer, TenSecondsOfSpeechArePublished) {
    kivtest::TempDir dir;
    std::vector<short> speech = kivtest::MakeSpeech(dir.path(), "Hello from the simulated microphone. This is a test.");
    // At 16 kHz this demands more than one second of speech, so an empty or cut-off synthesis
    // fails here and not in the correlation at the end.
    ASSERT_GT(speech.size(), 16000u);
    ASSERT_TRUE(kivtest::WriteWav16k(dir.File("speech.wav"), speech));
    kivsim::ResetMachine();
    CDeviceChangeWatcher::SetSettleDelayForTest(std::chrono::milliseconds(0));
    kivsim::MicrophoneSource source;
    source.kind = kivsim::MicrophoneSource::kWav;
    source.wavPath = dir.File("speech.wav");
    kivsim::SetMicrophoneSource("", source);

    // ffmpeg as the server records the published stream from its first tag to its end.
    kivtest::FfmpegRtmpServer server;
    // Copying the codec data stores the AAC as it was received. A re-encoding would make the later
    // probe describe ffmpeg's encoder and not ours.
    ASSERT_TRUE(server.Start({"-loglevel", "error", "-listen", "1", "-i", "{url}", "-c", "copy", dir.File("got.flv")}, "mic"));
    const std::string url = server.url();

    webrtc::CAVDeviceHelper devices;
    ASSERT_EQ(devices.Init(), 0);
    CAudioCapture capture(&devices);
    auto encoder = std::make_shared<CAudioEncodeProcessor>();
    AVParam param;
    param.audio.iAudioCodecId = 10;
    ASSERT_EQ(encoder->Init(&param), 0);
    RtmpParam rtmp;
    ASSERT_EQ(KIVUtility::parse_rtmp_url(url, &rtmp), 0);
    auto sender = std::make_shared<CRTMPSender>();
    sender->m_sinkInfo.m_iId = 10000;
    ASSERT_EQ(sender->SetParam(1, rtmp, &NoEvent, nullptr), 0);
    // The sink is started before capture begins, so the publish is already accepted when the first
    // encoded frame arrives.
    ASSERT_EQ(sender->StartSink(), 0) << server.Log();
    encoder->AddSink(sender);

    AVParam captureParam;
    // The counter is read before capturing and only differences are used, so blocks delivered
    // earlier do not matter.
    const long long start = kivsim::DeliveredMicrophoneBlocks();
    ASSERT_EQ(capture.StartCapture(&captureParam), 0);
    capture.AddProcessor(encoder);
    // The duration check below takes 100 blocks as one second, so 1000 blocks are ten seconds of
    // sound. The 30 s limit leaves room for a slow machine.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::DeliveredMicrophoneBlocks() - start >= 1000; }, 30s));
    capture.StopCapture();
    // Read again after the stop, because blocks may still arrive between reaching 1000 and the
    // capture ending.
    const long long blocks = kivsim::DeliveredMicrophoneBlocks() - start;
    encoder->UnInit();  // drains the encoder into the sender
    // The order matters for the tail of the recording: capture ends, the encoder gives up what it
    // holds, the queue empties, and only then is the sink stopped. Stopping earlier could cut off
    // queued frames and shorten the measured duration.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sender->Queue().Count() == 0; }, 10s));
    sender->StopSink();
    // Waiting for ffmpeg to exit makes sure the file is finished before ffprobe opens it.
    EXPECT_EQ(server.Wait(20s), 0) << server.Log();
    devices.UnInit();

    kivtest::RunResult probe = kivtest::Run({"ffprobe", "-v", "error", "-show_entries",
                                             "stream=codec_name,sample_rate,channels:format=duration", "-of",
                                             "default=noprint_wrappers=1", dir.File("got.flv")});
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=16000"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=1"), std::string::npos) << probe.output;
    const size_t at = probe.output.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe.output;
    // Skips the nine characters of "duration="; atof stops at the line end.
    const double duration = std::atof(probe.output.c_str() + at + 9);
    // Compared with the blocks really delivered: 1005 blocks would mean 10.05 s. The next check
    // ties the same duration to the intended ten seconds.
    EXPECT_NEAR(duration, blocks / 100.0, 0.2) << probe.output;
    EXPECT_NEAR(duration, 10.0, 0.2) << probe.output;

    std::vector<short> decoded = kivtest::DecodeToPcm(dir.File("got.flv"));
    EXPECT_NEAR(decoded.size() / 16000.0, blocks / 100.0, 0.2);
    // The clip may be shorter than the recording, so it is repeated until it covers the decoded
    // length and then cut to match.
    std::vector<short> sent;
    while (sent.size() < decoded.size()) sent.insert(sent.end(), speech.begin(), speech.end());
    sent.resize(decoded.size());
    // AAC is lossy, so samples cannot be compared one by one. The loudness envelope survives the
    // coding, and silence or unrelated sound would not follow it.
    EXPECT_GT(kivtest::EnvelopeCorrelation(sent, decoded, 20), 0.6) << "the speech is heard in the decode";
    // A failed ASSERT returns before this line; the reset at the start of the case covers what an
    // earlier run left behind.
    kivsim::ResetMachine();
}

}  // namespace
