// The simulated camera on the roads a host uses: through x264 and a publish sender to nginx,
// where a waiting player receives H.264 main at the camera's size whose decode shows every
// frame number in order; and, with the microphone, into a 10 s FLV recording that ffprobe reads
// at its length.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVUtility.h"
#include "framework/AVCapture/AudioCapture.h"
#include "framework/AVCapture/VideoCapture.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVProcessor/AVRecorder.h"
#include "framework/AVProcessor/AudioEncodeProcessor.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "peers/RtmpPeers.h"
#include "platform/CameraSim.h"
#include "platform/Machine.h"
#include "support/NumberedFrames.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

void NoEvent(int, void*) {}

class CameraPeer : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        { DeviceTimings t; t.settleDelayMs = 0; DeviceTimings::SetForTest(t); }
        kivsim::CameraSettings s;
        s.sizes = {{kWidth, kHeight}, {640, 480}};
        s.fps = kFps;
        ASSERT_TRUE(kivsim::ParseCameraPattern("numbers", s.pattern));
        kivsim::SetCameraSettings("", s);
        ASSERT_EQ(devices.Init(), 0);
    }
    void TearDown() override {
        devices.UnInit();
        EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        EXPECT_EQ(kivsim::CaptureStreamingThreads(), 0);
        kivsim::ResetMachine();
    }

    static constexpr int kWidth = 320, kHeight = 240, kFps = 20;
    webrtc::CAVDeviceHelper devices;
};

TEST_F(CameraPeer, NginxPlayerDecodesEveryCameraFrame) {
    constexpr int kFrames = 80;
    kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("cam");
    kivtest::TempDir dir;
    const std::string played = dir.File("played.flv");
    kivtest::Process player;
    ASSERT_TRUE(kivtest::StartWaitingPlayer(nginx, "cam", played, dir.File("player.log"), player)) << nginx.Log();

    // The order the publish manager keeps: sender connected, camera started, the encoder made
    // at the camera's size and attached.
    RtmpParam rtmp;
    ASSERT_EQ(KIVUtility::parse_rtmp_url(url, &rtmp), 0);
    auto sender = std::make_shared<CRTMPSender>();
    sender->m_sinkInfo.m_iId = 20000;
    ASSERT_EQ(sender->SetParam(1, rtmp, &NoEvent, nullptr), 0);
    ASSERT_EQ(sender->StartSink(), 0) << nginx.Log();
    CVideoCapture camera(&devices);
    AVParam p;
    p.video.iWidth = kWidth;
    p.video.iHeight = kHeight;
    ASSERT_EQ(camera.StartCapture(&p), 0);
    auto encoder = std::make_shared<CVideoEncodeProcessor>();
    AVParam ep;
    ep.video.iWidth = camera.GetWidth();
    ep.video.iHeight = camera.GetHeight();
    ep.video.iFps = kFps;
    ep.bHasVideo = 1;
    encoder->AddSink(sender);
    ASSERT_EQ(encoder->Init(&ep), 0);
    camera.AddProcessor(encoder);

    // Frames at the camera's pace (the sender stamps them as they come).
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kFps));
        ASSERT_EQ(kivsim::PumpCameraFrames(1), 1);
    }
    auto pictures = [&] { return kivtest::CountFlvPictures(played); };
    // The player writes the last tag out when it ends.
    EXPECT_TRUE(kivtest::WaitUntil([&] { return pictures() >= kFrames - 1; }, 20s))
        << pictures() << " pictures; " << kivtest::ReadFile(dir.File("player.log"));
    player.Stop();
    camera.StopCapture();
    encoder->ClearSinks();
    encoder->UnInit();
    sender->StopSink();

    auto probe = kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,profile,width,height",
                               "-of", "csv=p=0", played});
    // Main profile under the fastdecode tune has no CABAC, which x264 signals as its
    // constrained baseline subset.
    EXPECT_TRUE(probe.output == kivtest::Fmt("h264,Constrained Baseline,%d,%d\n", kWidth, kHeight) ||
                probe.output == kivtest::Fmt("h264,Main,%d,%d\n", kWidth, kHeight))
        << probe.output;
    std::vector<int> numbers;
    std::string error;
    ASSERT_TRUE(kivtest::DecodeFrameNumbers(played, kWidth, kHeight, numbers, &error, {}, true)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(kivtest::CheckConsecutive(numbers, 0, kFrames), "");
}

// Camera and microphone at their own pace into one FLV file for ten seconds of the recorder's
// clock: ffprobe reads H.264 at the camera's size and AAC, for 10 s; the video decodes to
// consecutive frame numbers.
TEST_F(CameraPeer, TenSecondFlvRecording) {
    kivtest::TempDir dir;
    const std::string path = dir.File("rec.flv");
    CVideoCapture camera(&devices);
    CAudioCapture microphone(&devices);
    AVParam p;
    p.bHasAudio = 1;
    p.bHasVideo = 1;
    p.audio.iAudioCodecId = 10;
    p.video.iWidth = kWidth;
    p.video.iHeight = kHeight;
    p.video.iFps = kFps;
    auto recorder = std::make_shared<CAVRecorder>();
    ASSERT_EQ(recorder->Init(path, p), 0);
    ASSERT_EQ(recorder->StartSink(), 0);
    auto videoEncoder = std::make_shared<CVideoEncodeProcessor>();
    auto audioEncoder = std::make_shared<CAudioEncodeProcessor>();
    videoEncoder->AddSink(recorder);
    audioEncoder->AddSink(recorder);
    ASSERT_EQ(videoEncoder->Init(&p), 0);
    ASSERT_EQ(audioEncoder->Init(&p), 0);
    ASSERT_EQ(camera.StartCapture(&p), 0);
    ASSERT_EQ(microphone.StartCapture(&p), 0);
    camera.AddProcessor(videoEncoder);
    microphone.AddProcessor(audioEncoder);

    ASSERT_TRUE(kivtest::WaitUntil([&] { return recorder->GetCurrFileDuration() >= 10000; }, 30s))
        << recorder->GetCurrFileDuration();
    // Teardown as a manager runs it: sinks off, the sink stopped, the encoders closed, the
    // captures let go.
    videoEncoder->ClearSinks();
    audioEncoder->ClearSinks();
    ASSERT_EQ(recorder->StopSink(), 0);
    videoEncoder->UnInit();
    audioEncoder->UnInit();
    camera.StopCapture();
    microphone.StopCapture();

    kivtest::RunResult probe =
        kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height:format=duration", "-of",
                      "default=noprint_wrappers=1", path});
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find(kivtest::Fmt("width=%d\nheight=%d", kWidth, kHeight)), std::string::npos)
        << probe.output;
    const size_t at = probe.output.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe.output;
    const double duration = std::atof(probe.output.c_str() + at + 9);
    std::printf("ffprobe duration %.3f s\n", duration);
    EXPECT_NEAR(duration, 10.0, 0.2) << probe.output;
    // ffmpeg keeps the file's own millisecond times (-enc_time_base -1): at the nominal frame rate,
    // two pictures that a loaded machine captured closer than one frame interval apart would round
    // to one time and be reported, although the file's times rise.
    EXPECT_EQ(kivtest::Run({"ffmpeg", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"}).output,
              "");

    std::vector<int> numbers;
    std::string error;
    ASSERT_TRUE(kivtest::DecodeFrameNumbers(path, kWidth, kHeight, numbers, &error, {}, true)) << error;
    ASSERT_GT(numbers.size(), 150u);
    EXPECT_EQ(kivtest::CheckConsecutive(numbers, numbers[0], static_cast<int>(numbers.size())), "");
}

}  // namespace
