// The live video road from received tags to the window: decoder, display sink, Direct3D display
// over the simulated device. What the window shows is compared with ffmpeg's own decode, scaled
// and padded the same way, and saved as PNG beside the test program for a person to look at.
#include <gtest/gtest.h>

#include "VideoTestUtil.h"
#include "common/KIVUtility.h"
#include "common/ThreadPool.h"
#include "framework/AVProcessor/VideoDecodeProcessor.h"
#include "framework/VideoDisplaySink.h"
#include "peers/RtmpPeers.h"
#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "rtmp/RtmpHelper.h"
#include "rtmp/RtmpTimings.h"
#include "support/DisplayPictures.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A play of one RTMP stream through the library's RTMP client, as the pull source does it.
class RtmpPull : public IMediaPullSource {
public:
    int Start(const std::string& url) {
        RtmpParam param;
        KIVUtility::parse_rtmp_url(url, &param);
        m_helper.SetParam(param);
        return m_helper.StartPullRtmp();
    }
    void Stop() { m_helper.Stop(); }
    void PullData(std::shared_ptr<CCharBuffer>& data) override { m_helper.RecvData(data); }

private:
    CRtmpHelper m_helper{nullptr};
};

class LiveVideoChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        m_window = kivsim::CreateHostWindow(800, 600);
        RtmpTimings timings;
        timings.pullWaitMs = 200;
        RtmpTimings::SetForTest(timings);
    }
    void TearDown() override {
        if (m_decoder) m_decoder->StopProcess();
        m_decoder.reset();
        if (m_sink) {
            m_sink->Stop();
            EXPECT_TRUE(m_sink->WaitRunEnd(5s));
        }
        m_sink.reset();
        CThreadPool::UnInstance();
        RtmpTimings::SetForTest(RtmpTimings{});
        kivsim::DestroyHostWindow(m_window);
        kivsim::ResetMachine();
    }

    void Build(std::shared_ptr<IMediaPullSource> source) {
        m_sink = std::make_shared<CVideoDisplaySink>(CVideoDisplaySink::Owner{
            [this](int id, int event) { m_lastEvent = id * 100 + event; }, {}});
        m_sink->Init(static_cast<long long>(reinterpret_cast<UINT_PTR>(m_window)), CVideoDisplaySink::kOwnerLive);
        m_sink->SetPlayId(1);
        ASSERT_EQ(m_sink->StartThread(m_sink), 0);
        m_decoder = std::make_shared<CVideoDecodeProcessor>();
        m_decoder->SetSource(std::move(source));
        m_decoder->SetSink(m_sink);
        ASSERT_EQ(m_decoder->StartProcess(), 0);
    }

    double ShownPsnr(const std::vector<uint8_t>& reference) {
        auto front = kivsim::GetFrontBuffer(m_window);
        return front ? kivtest::LumaPsnr(kivtest::FrontBufferRgb(*front), reference) : 0;
    }

    HWND m_window = nullptr;
    std::shared_ptr<CVideoDisplaySink> m_sink;
    std::shared_ptr<CVideoDecodeProcessor> m_decoder;
    std::atomic<int> m_lastEvent{-1};
};

TEST_F(LiveVideoChainTest, RecordedStreamEndsOnItsLastPicture) {
    kivtest::TempDir dir;
    const std::string flv = dir.File("in.flv");
    ASSERT_TRUE(kivtest::MakeVideoFlv(flv, 352, 288, 2.0));
    auto source = std::make_shared<kivtest::QueuedPullSource>();
    for (const auto& tag : kivtest::ReadVideoTags(flv)) source->Add(tag);
    Build(source);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return source->Left() == 0 && m_sink->GetListSize() == 0; }, 30s));
    // 352 x 288 in 800 x 600: 733 wide, bars of 33 pixels left and right.
    kivtest::RunResult last = kivtest::Run(
        {"ffmpeg", "-v", "error", "-y", "-i", flv, "-vf",
         "select=eq(n\\,49),scale=734:600:flags=bilinear,pad=800:600:33:0:black", "-frames:v", "1", "-pix_fmt",
         "rgb24", "-f", "rawvideo", dir.File("last.rgb")});
    ASSERT_EQ(last.exitCode, 0) << last.output;
    const std::string bytes = kivtest::ReadFile(dir.File("last.rgb"));
    const std::vector<uint8_t> reference(bytes.begin(), bytes.end());
    ASSERT_EQ(reference.size(), 800u * 600 * 3);
    // The render thread may still be drawing the last picture: poll for it.
    double psnr = 0;
    EXPECT_TRUE(kivtest::WaitUntil([&] { return (psnr = ShownPsnr(reference)) > 30.0; }, 10s)) << psnr;
    EXPECT_TRUE(kivsim::SaveWindowPng(m_window, kivtest::PictureFolder() + "/live_chain_testsrc_last_frame.png"));
    EXPECT_EQ(m_lastEvent.load(), -1);
}

// ffmpeg publishes to nginx; our RTMP client pulls, the decoder decodes, the window shows it.
TEST_F(LiveVideoChainTest, StreamFromNginxIsShownInTheWindow) {
    kivtest::TempDir dir;
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("bars");
    kivtest::Process publisher;
    ASSERT_TRUE(publisher.Start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                 "smptebars=size=640x360:rate=25", "-t", "30", "-c:v", "libx264", "-bf", "0", "-g",
                                 "25", "-preset", "veryfast", "-f", "flv", url},
                                dir.File("publisher.log")));
    auto pull = std::make_shared<RtmpPull>();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return pull->Start(url) == 0; }, 15s));
    Build(pull);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(m_window).presents >= 25; }, 30s))
        << nginx.Log();
    // smptebars does not move: any shown picture compares with ffmpeg's scale of one frame.
    auto frame = kivtest::PatternI420(dir.path(), "smptebars", 640, 360);
    ASSERT_FALSE(frame.empty());
    auto reference = kivtest::FfmpegScaledPadded(dir.path(), frame, 640, 360, 800, 450, 800, 600, 0, 75);
    EXPECT_GT(ShownPsnr(reference), 30.0);
    EXPECT_TRUE(kivsim::SaveWindowPng(m_window, kivtest::PictureFolder() + "/live_chain_from_nginx.png"));
    m_decoder->StopProcess();
    m_decoder.reset();  // joins the thread before the connection goes
    pull->Stop();
    publisher.Stop();
    EXPECT_EQ(m_lastEvent.load(), -1);
}

// Eight plays of one stream at once, each into its own window: every window gets pictures, and
// everything stops cleanly (under the sanitizers: without races or leaks).
TEST_F(LiveVideoChainTest, EightPlaysAtOnce) {
    constexpr int kPlays = 8;
    kivtest::TempDir dir;
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("eight");
    kivtest::Process publisher;
    ASSERT_TRUE(publisher.Start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=25", "-t", "30", "-c:v", "libx264", "-bf", "0", "-g",
                                 "25", "-preset", "veryfast", "-f", "flv", url},
                                dir.File("publisher.log")));
    const int baseline = kivtest::ThreadBaseline();
    struct Chain {
        HWND window = nullptr;
        std::shared_ptr<RtmpPull> pull = std::make_shared<RtmpPull>();
        std::shared_ptr<CVideoDisplaySink> sink;
        std::shared_ptr<CVideoDecodeProcessor> decoder = std::make_shared<CVideoDecodeProcessor>();
    };
    std::vector<Chain> chains(kPlays);
    std::atomic<int> events{0};
    for (Chain& c : chains) {
        c.window = kivsim::CreateHostWindow(400, 300);
        ASSERT_TRUE(kivtest::WaitUntil([&] { return c.pull->Start(url) == 0; }, 15s));
        c.sink = std::make_shared<CVideoDisplaySink>(CVideoDisplaySink::Owner{[&](int, int) { ++events; }, {}});
        c.sink->Init(static_cast<long long>(reinterpret_cast<UINT_PTR>(c.window)), CVideoDisplaySink::kOwnerLive);
        ASSERT_EQ(c.sink->StartThread(c.sink), 0);
        c.decoder->SetSource(c.pull);
        c.decoder->SetSink(c.sink);
        ASSERT_EQ(c.decoder->StartProcess(), 0);
    }
    for (const Chain& c : chains) {
        EXPECT_TRUE(kivtest::WaitUntil([&] { return kivsim::GetDisplayCounters(c.window).presents >= 25; }, 30s));
    }
    for (Chain& c : chains) {
        c.decoder->StopProcess();
        c.sink->Stop();
    }
    for (Chain& c : chains) {
        c.decoder.reset();
        c.sink->ReleaseOwner();
        EXPECT_TRUE(c.sink->WaitRunEnd(5s));
        c.sink.reset();
        c.pull->Stop();
        c.pull.reset();
        kivsim::DestroyHostWindow(c.window);
    }
    publisher.Stop();
    EXPECT_EQ(events.load(), 0);
    EXPECT_EQ(kivsim::LiveD3DDevices(), 0);
    CThreadPool::UnInstance();
    EXPECT_TRUE(kivtest::ThreadCountReturnsTo(baseline));
}

}  // namespace
