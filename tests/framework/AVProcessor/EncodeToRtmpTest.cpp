// Numbered pictures through the x264 encoder and a publish sender to nginx: a player that was
// waiting for the stream receives H.264 at the encode size, and its decode shows every picture
// number in order. The player is rtmpdump, which writes what it receives as it comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "common/KIVUtility.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "peers/RtmpPeers.h"
#include "support/NumberedFrames.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

void NoEvent(int, void*) {}

TEST(EncodeToRtmp, NginxPlayerDecodesEveryPicture) {
    constexpr int kWidth = 320, kHeight = 240, kFps = 20, kPictures = 80;
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("cam");
    kivtest::TempDir dir;
    const std::string played = dir.File("played.flv");

    // The player waits for the stream before anything is published, so it gets it whole.
    kivtest::Process player;
    ASSERT_TRUE(kivtest::StartWaitingPlayer(nginx, "cam", played, dir.File("player.log"), player)) << nginx.Log();

    RtmpParam param;
    ASSERT_EQ(KIVUtility::parse_rtmp_url(url, &param), 0);
    auto sender = std::make_shared<CRTMPSender>();
    ASSERT_EQ(sender->SetParam(1, param, &NoEvent, nullptr), 0);
    ASSERT_EQ(sender->StartSink(), 0) << nginx.Log();
    CVideoEncodeProcessor encoder;
    encoder.AddSink(sender);
    AVParam p;
    p.video.iWidth = kWidth;
    p.video.iHeight = kHeight;
    p.video.iFps = kFps;
    ASSERT_EQ(encoder.Init(&p), 0);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kFps));
        std::vector<uint8_t> frame = kivtest::MakeNumberedI420(kWidth, kHeight, i);
        auto picture = std::make_shared<CKIVDataBuffer>(static_cast<int>(frame.size()));
        std::memcpy(picture->m_pData, frame.data(), frame.size());
        picture->m_iSize = static_cast<int>(frame.size());
        ASSERT_EQ(encoder.PushData(picture), 0);
    }
    auto videoTags = [&] { return kivtest::CountFlvPictures(played); };
    // The player writes the last tag out when it ends.
    EXPECT_TRUE(kivtest::WaitUntil([&] { return videoTags() >= kPictures - 1; }, 20s)) << videoTags() << " pictures; " << kivtest::ReadFile(dir.File("player.log"));
    player.Stop();
    encoder.ClearSinks();
    encoder.UnInit();
    sender->StopSink();

    auto probe = kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,profile,width,height",
                               "-of", "csv=p=0", played});
    EXPECT_TRUE(probe.output == kivtest::Fmt("h264,Constrained Baseline,%d,%d\n", kWidth, kHeight) ||
                probe.output == kivtest::Fmt("h264,Main,%d,%d\n", kWidth, kHeight))
        << probe.output;
    std::vector<int> numbers;
    std::string error;
    ASSERT_TRUE(kivtest::DecodeFrameNumbers(played, kWidth, kHeight, numbers, &error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(kivtest::CheckConsecutive(numbers, 0, kPictures), "");
}

}  // namespace
