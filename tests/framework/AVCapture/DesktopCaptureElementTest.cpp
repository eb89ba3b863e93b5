/*
 * Runs the desktop capture against a simulated screen, and once against a real X server, and
 * checks the pictures, snapshots and recordings that come out. A capture starts from an AVParam,
 * which StartCapture corrects in place; processors are attached after the start, and StopCapture
 * ends the frames. Pictures reach a test either through a processor that keeps the last one under
 * a lock, or through an encoder and recorder into a file that ffprobe reads. The displays, the
 * screen's content and the cursor are shared by the whole process, so the fixture resets the
 * screen before and after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/AVCapture/DesktopCapture.h"
#include "framework/AVProcessor/AVRecorder.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "platform/Machine.h"
#include "platform/Screen.h"
#include "support/ForwardingProcessor.h"
#include "support/TestSupport.h"
#include "peers/XvfbServer.h"

using webrtc::videocapturemodule::CDesktopCapture;

namespace {

// Counts the pictures the capture hands on and keeps the last one.
class CountingProcessor : public kivtest::ForwardingProcessor {
public:
    // The lambda runs on the capture's thread, so it copies the picture under the lock. The count
    // goes up after the copy: a test that has seen it rise finds a picture in place. The base
    // receives the lambda before the members below are constructed, so it must not be called until
    // construction is over.
    CountingProcessor()
        : ForwardingProcessor([this](const std::shared_ptr<CKIVDataBuffer>& data) {
              std::lock_guard<std::mutex> lock(mutex);
              last.assign(data->m_pData, data->m_pData + data->m_iSize);
              width = data->m_videoParam.iWidth;
              ++frames;
          }) {}
    std::mutex mutex;
    std::vector<uint8_t> last;
    int width = 0;
    // Atomic so that the tests can poll it without taking the lock.
    std::atomic<int> frames{0};
};

// The position is in virtual screen coordinates, also for a second display. Source 0 is the first
// display and -1 the whole virtual screen. The rate is passed on as given, so a 0 reaches the
// capture.
AVParam ScreenParam(int x, int y, int w, int h, int fps, int source = 0) {
    AVParam p;
    p.video.iX = x;
    p.video.iY = y;
    p.video.iWidth = w;
    p.video.iHeight = h;
    p.video.iFps = fps;
    p.video.iDesktopSourceId = source;
    p.bIsDesktop = true;
    return p;
}

// Returns the bare values, without section names and without the line end at the back, so that
// they compare directly. Several values stay on separate lines. The -count_frames option makes
// ffprobe decode the stream, which nb_read_frames needs. A failing ffprobe fails the test, but the
// call still returns its output.
std::string Probe(const std::string& file, const std::string& entries) {
    kivtest::RunResult r = kivtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                         "-show_entries", entries, "-of", "csv=p=0", file});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
    return r.output;
}

class DesktopCaptureElementTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        kivsim::ResetScreen();
    }
    void TearDown() override {
        kivsim::ResetScreen();
        kivsim::ClearFailures();
    }
};

}  // namespace

TEST_F(DesktopCaptureElementTest, RegionsThatCannotBeCapturedAreRefused) {
    struct Case {
        const char* name;
        AVParam param;
        int result;
        int width, height;  // written back on success
    } cases[] = {
        {"width 0", ScreenParam(0, 0, 0, 100, 20), -1, 0, 0},
        {"negative height", ScreenParam(0, 0, 100, -2, 20), -1, 0, 0},
        {"larger than a buffer", ScreenParam(0, 0, 20000, 20000, 20), -1, 0, 0},
        {"a display that does not exist", ScreenParam(0, 0, 64, 64, 20, 5), -1, 0, 0},
        {"odd sizes are rounded down", ScreenParam(10, 10, 65, 37, 20), 0, 64, 36},
        {"the whole virtual screen", ScreenParam(0, 0, 64, 64, 20, -1), 0, 64, 64},
        // Edges beyond the range of screen coordinates would wrap to the other side.
        {"a right edge past the largest x", ScreenParam(INT_MAX - 10, 0, 64, 64, 20), -1, 0, 0},
        {"a bottom edge past the largest y", ScreenParam(0, INT_MAX - 10, 64, 64, 20), -1, 0, 0},
        {"an origin that wraps on the second display", ScreenParam(INT_MIN + 10, 0, 64, 64, 20, 1), -1, 0, 0},
        {"a region of the second display", ScreenParam(1300, 10, 64, 64, 20, 1), 0, 64, 64},
    };
    // The second display begins at x 1280, so the region at 1300 lies 20 pixels inside it. For the
    // refused edges, INT_MAX - 10 + 64 is beyond the range of int, and so is INT_MIN + 10 less the
    // display's 1280.
    kivsim::SetDisplays({kivsim::Display(0, 0, 1280, 720), kivsim::Display(1280, 0, 800, 600)});
    // Not const, because StartCapture writes the size it really uses back into the row: 65 by 37
    // becomes 64 by 36, as I420 keeps one chroma sample for two by two pixels.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDesktopCapture capture;
        EXPECT_EQ(capture.StartCapture(&c.param), c.result);
        EXPECT_EQ(capture.IsCapturing(), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(c.param.video.iWidth, c.width);
            EXPECT_EQ(c.param.video.iHeight, c.height);
            EXPECT_EQ(capture.StartCapture(&c.param), -1);  // one start per object
        }
        // Also called after a refused start, where it must do no harm.
        capture.StopCapture();
        EXPECT_FALSE(capture.IsCapturing());
    }
    EXPECT_EQ(kivsim::LiveGdiObjects(), 0);
}

TEST_F(DesktopCaptureElementTest, FramesReachTheProcessorAtTheRateAndStopEndsThemAtOnce) {
    kivsim::FillScreen(0, 0, 1280, 720, 0xFFFF0000);  // red (B, G, R, A in memory)
    // The cursor is hidden so that its pixels cannot fall on the samples checked below.
    kivsim::SetCursor({false, 0, 0, 1});
    auto processor = std::make_shared<CountingProcessor>();
    CDesktopCapture capture;
    capture.AddProcessor(processor);  // before the start: nothing to attach to yet
    AVParam p = ScreenParam(100, 100, 64, 32, 50);
    ASSERT_EQ(capture.StartCapture(&p), 0);
    capture.AddProcessor(processor);
    // The first frames are left out of the measurement, so the start of the thread does not count.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return processor->frames >= 5; }));
    const auto start = std::chrono::steady_clock::now();
    const int before = processor->frames;
    ASSERT_TRUE(kivtest::WaitUntil([&] { return processor->frames >= before + 10; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Ten intervals of 20 ms are 0.2 s, and the factor allows for jitter down to 0.18 s. There is
    // no upper limit, since a busy machine may be slower.
    EXPECT_GE(seconds, 10 * 0.020 * 0.9);  // never faster than 50 per second
    {
        std::lock_guard<std::mutex> lock(processor->mutex);
        ASSERT_EQ(processor->width, 64);
        // 2048 bytes of Y, then 512 of U and 512 of V, 3072 in all. U therefore starts at 2048 and
        // V at 2560.
        ASSERT_EQ(processor->last.size(), 64u * 32 * 3 / 2);
        EXPECT_NEAR(processor->last[0], 82, 1);                // Y of red
        EXPECT_NEAR(processor->last[64 * 32], 90, 1);          // U
        EXPECT_NEAR(processor->last[64 * 32 * 5 / 4], 240, 1); // V
    }
    capture.StopCapture();
    const int stopped = processor->frames;
    EXPECT_FALSE(capture.IsCapturing());
    EXPECT_EQ(processor->frames, stopped);  // the thread is joined: nothing comes later
}

TEST_F(DesktopCaptureElementTest, AFrameRateOfZeroDoesNotSpin) {
    auto processor = std::make_shared<CountingProcessor>();
    CDesktopCapture capture;
    AVParam p = ScreenParam(0, 0, 32, 32, 0);
    ASSERT_EQ(capture.StartCapture(&p), 0);
    EXPECT_EQ(p.video.iFps, 20) << "the rate the frames come at, for the encoder opened from the record";
    capture.AddProcessor(processor);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return processor->frames >= 3; }));
    const auto start = std::chrono::steady_clock::now();
    const int before = processor->frames;
    // Used as a plain wait of half a second, so its result is not needed.
    kivtest::WaitUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500); });
    EXPECT_LT(processor->frames - before, 40);  // about 10 at the default 20 per second, thousands when spinning
    capture.StopCapture();
}

// The cursor monitor measures from the selected display's top-left: a region on a second display
// at x 1920 shows the cursor where it is in the region.
TEST_F(DesktopCaptureElementTest, TheCursorIsDrawnWhereItIsOnASecondDisplay) {
    kivsim::SetDisplays({kivsim::Display(0, 0, 1920, 1080), kivsim::Display(1920, 0, 1280, 720)});
    kivsim::FillScreen(1920, 0, 1280, 720, 0xFF808080);
    kivsim::SetCursor({true, 1920 + 150, 60, 1});  // the arrow's tip at (50, 10) of the region
    auto processor = std::make_shared<CountingProcessor>();
    CDesktopCapture capture;
    constexpr int kW = 64, kH = 32;
    AVParam p = ScreenParam(1920 + 100, 50, kW, kH, 50, 1);
    ASSERT_EQ(capture.StartCapture(&p), 0);
    capture.AddProcessor(processor);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return processor->frames >= 2; }));
    // Stopped before the picture is examined, so that the count and the pixels no longer change.
    capture.StopCapture();
    std::lock_guard<std::mutex> lock(processor->mutex);
    ASSERT_EQ(processor->last.size(), static_cast<size_t>(kW * kH * 3 / 2));
    // The Y plane comes first, one byte per pixel from the top row down: (50, 10) is byte 10 * 64
    // + 50 = 690.
    auto luma = [&](int x, int y) { return static_cast<int>(processor->last[static_cast<size_t>(y) * kW + x]); };
    EXPECT_LT(luma(50, 10), 40) << "the arrow's black tip";
    EXPECT_GT(luma(51, 14), 200) << "the arrow's white inside";
    // Grey 128 in video range is about 16 + 128 * 219 / 255, or 126.
    EXPECT_NEAR(luma(10, 10), 126, 3) << "the screen away from the cursor";
}

TEST_F(DesktopCaptureElementTest, ASnapshotIsAJpegOfTheRegion) {
    kivtest::TempDir dir;
    CDesktopCapture capture;
    AVParam p = ScreenParam(40, 30, 160, 90, 30);
    ASSERT_EQ(capture.StartCapture(&p), 0);
    const std::string jpeg = dir.File("shot.jpg");
    // This only asks for the snapshot; the file appears once a later frame has been captured,
    // hence the wait. No processor is attached, so a snapshot must not depend on one.
    capture.GrabOneFrame(jpeg);
    ASSERT_TRUE(kivtest::WaitUntil([&] { return !kivtest::ReadFile(jpeg).empty(); }));
    // The wait ends as soon as the file has any content. Stopping joins the capture's thread, so
    // the file is finished before ffprobe reads it.
    capture.StopCapture();
    kivtest::RunResult r = kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                         "-of", "csv=p=0", jpeg});
    EXPECT_EQ(r.output, "mjpeg,160,90\n");
}

namespace {
// Screen → encoder → FLV recorder for `seconds`; the file's frame count and size.
struct Recorded {
    std::string size;
    int frames = 0;
};
// Builds the chain from its end: the recorder is running before the encoder has anything to send,
// and the encoder is attached to the capture last. It is taken down the other way round, so that
// no stage receives data after it is closed.
Recorded RecordScreen(const std::string& file, AVParam p, double seconds) {
    auto recorder = std::make_shared<CAVRecorder>();
    AVParam rp = p;
    rp.bHasAudio = false;
    rp.bHasVideo = true;
    EXPECT_EQ(recorder->Init(file, rp), 0);
    EXPECT_EQ(recorder->StartSink(), 0);
    auto encoder = std::make_shared<CVideoEncodeProcessor>();
    encoder->AddSink(recorder);
    CDesktopCapture capture;
    EXPECT_EQ(capture.StartCapture(&p), 0);
    // Opened after StartCapture, which has by then written the even size and the real frame rate
    // into p. Opened earlier, it would see a rate of 0 as 0.
    EXPECT_EQ(encoder->Init(&p), 0);
    capture.AddProcessor(encoder);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    kivtest::WaitUntil([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::seconds(60));
    capture.StopCapture();
    encoder->UnInit();
    EXPECT_EQ(recorder->StopSink(), 0);
    Recorded r;
    r.size = Probe(file, "stream=width,height");
    const std::string frames = Probe(file, "stream=nb_read_frames");
    // An empty answer counts as no frames, because std::stoi throws on it.
    r.frames = frames.empty() ? 0 : std::stoi(frames);
    return r;
}
}  // namespace

TEST_F(DesktopCaptureElementTest, TheRecordedScreenHasTheRegionsSize) {
    kivtest::TempDir dir;
    const Recorded r = RecordScreen(dir.File("screen.flv"), ScreenParam(8, 8, 320, 180, 20), 1.5);
    EXPECT_EQ(r.size, "320,180");
    // 1.5 s at 20 per second are about 30 frames; the low limit leaves room for a slow machine.
    EXPECT_GT(r.frames, 10);
}

// A frame rate of 0 records at the rate the frames come: busy content keeps near the configured
// bit rate (opened at 1 per second the encoder gave each picture a second's bits).
TEST_F(DesktopCaptureElementTest, AFrameRateOfZeroRecordsNearTheConfiguredBitRate) {
    constexpr int kW = 320, kH = 180;
    std::mt19937 random(11);
    // Twice as wide as the region, so that a full region can be cut out at any shift from 0 to
    // 319. The fixed seed makes the noise the same in each run.
    std::vector<uint8_t> noise(static_cast<size_t>(kW) * 2 * kH * 4);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = (i % 4 == 3) ? 0xFF : static_cast<uint8_t>(random() & 0xFF);
    // Busy content: noise scrolling by a few pixels at about the capture's pace.
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        for (int step = 0; painting; ++step) {
            const int shift = (step * 3) % kW;
            // The pointer skips 4 bytes for each column of the shift, while the stride stays that
            // of the double-width picture, 2560 bytes.
            kivsim::PaintScreen(0, 0, kW, kH, noise.data() + static_cast<size_t>(shift) * 4, kW * 2 * 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    kivtest::TempDir dir;
    const std::string file = dir.File("busy.flv");
    const Recorded r = RecordScreen(file, ScreenParam(0, 0, kW, kH, 0), 4.0);
    painting = false;
    // The painter uses the noise and the flag by reference, so it must end before they go. No
    // ASSERT may stand between its start and this join: an early return would destroy a thread
    // that is still joinable, which ends the program.
    painter.join();
    EXPECT_GT(r.frames, 20);
    long long bytes = 0;
    std::string sizes = Probe(file, "packet=size");
    // One packet size per line: atoll stops at the line end, and the last line has none because
    // Probe removed it. "1200" and "800" add up to 2000.
    for (size_t at = 0; at < sizes.size();) {
        bytes += std::atoll(sizes.c_str() + at);
        const size_t next = sizes.find('\n', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    const double seconds = std::atof(kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                                   "-of", "csv=p=0", file}).output.c_str());
    // Also guards the division below, since atof gives 0 when ffprobe prints no number.
    ASSERT_GT(seconds, 2.0);
    // 320 * 180 * 2 is 115,200 bit/s, so the accepted range is 57,600 to 230,400.
    const double configured = kW * kH * 2.0;  // bit rate 0 in the record
    const double measured = static_cast<double>(bytes) * 8 / seconds;
    std::printf("fps 0: %.0f bit/s for %.0f configured\n", measured, configured);
    EXPECT_GT(measured, configured * 0.5);
    EXPECT_LT(measured, configured * 2.0);
}

TEST_F(DesktopCaptureElementTest, UnderXvfbTheRealScreenIsRecorded) {
    kivtest::TempDir dir;
    XvfbServer server;
    ASSERT_TRUE(server.Start(dir)) << "Xvfb did not start";
    // Paints the root window in one colour; the display has to be up by now.
    ASSERT_EQ(kivtest::Run({"xsetroot", "-display", server.display(), "-solid", "#3070b0"}).exitCode, 0);
    auto backEnd = kivsim::MakeX11ScreenBackEnd(server.display());
    ASSERT_TRUE(backEnd);
    kivsim::SetScreenBackEnd(backEnd);
    const int fps = 10;
    const Recorded r = RecordScreen(dir.File("x11.flv"), ScreenParam(16, 24, 200, 120, fps), 5.0);
    EXPECT_EQ(r.size, "200,120");
    // About 5 s × the rate; the pacing waits the interval after each capture, so a little fewer.
    EXPECT_GE(r.frames, 5 * fps * 6 / 10);
    // With the check above, 30 to 52 frames are accepted where the full rate would give 50.
    EXPECT_LE(r.frames, 5 * fps + 2);
}
