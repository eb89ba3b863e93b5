// The camera capture over the simulated cameras: the size it runs at (asked, default, refused,
// odd), the pictures it hands on (converted, mirrored, in order, preview before encoder), the
// renderer window it keeps hidden, failures at each graph step, and real-time start/stop cycles
// that leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "common/ThreadPool.h"
#include "framework/AVCapture/VideoCapture.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/Processor.h"
#include "framework/VideoDisplaySink.h"
#include "platform/D3D9.h"
#include "platform/CameraSim.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "support/DisplayPictures.h"
#include "support/ForwardingProcessor.h"
#include "support/LogCapture.h"
#include "support/NumberedFrames.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using webrtc::CAVDeviceHelper;

// One picture as it reached a target.
struct Picture {
    std::vector<uint8_t> bytes;
    int width = 0;
    int height = 0;
    char target = 0;  // 'p' preview, 'e' encoder
};

// What reaches the two targets, in arrival order.
struct Arrivals {
    std::mutex mutex;
    std::vector<Picture> pictures;
    std::atomic<int> count{0};
    void Add(const CKIVDataBuffer& data, char target) {
        Picture p;
        p.bytes.assign(data.m_pData, data.m_pData + data.m_iSize);
        p.width = data.m_videoParam.iWidth;
        p.height = data.m_videoParam.iHeight;
        p.target = target;
        std::lock_guard<std::mutex> lock(mutex);
        pictures.push_back(std::move(p));
        ++count;
    }
    std::vector<Picture> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures;
    }
};

class RecordingPreview : public CKIVElement {
public:
    explicit RecordingPreview(Arrivals& arrivals) : m_arrivals(arrivals) {}
    int PushData(std::shared_ptr<CKIVDataBuffer> data) override {
        m_arrivals.Add(*data, 'p');
        return 0;
    }

private:
    Arrivals& m_arrivals;
};

class CameraCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        { DeviceTimings t; t.settleDelayMs = 0; DeviceTimings::SetForTest(t); }
        windowsBefore = kivsim::LiveWindows();
    }
    void TearDown() override {
        capture.reset();
        if (devices) devices->UnInit();
        devices.reset();
        EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        EXPECT_EQ(kivsim::CaptureStreamingThreads(), 0);
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        EXPECT_EQ(kivsim::ComInitializations(), 0);
        EXPECT_EQ(kivsim::LiveWindows(), windowsBefore) << "the renderer's window went with its graph";
        kivsim::ResetMachine();
    }
    void StartDevices() {
        devices = std::make_unique<CAVDeviceHelper>();
        ASSERT_EQ(devices->Init(), 0);
        capture = std::make_unique<CVideoCapture>(devices.get());
    }
    // The encoder's place: records what reaches it.
    std::shared_ptr<CProcessor> Encoder() {
        return std::make_shared<kivtest::ForwardingProcessor>([this](const auto& d) { arrivals.Add(*d, 'e'); });
    }
    void Attach() {
        capture->SetPreviewSink(std::make_shared<RecordingPreview>(arrivals));
        capture->AddProcessor(Encoder());
    }
    static void SetPattern(const char* text) {
        kivsim::CameraSettings s = kivsim::GetCameraSettings("");
        ASSERT_TRUE(kivsim::ParseCameraPattern(text, s.pattern)) << text;
        kivsim::SetCameraSettings("", s);
    }

    int windowsBefore = 0;
    Arrivals arrivals;
    std::unique_ptr<CAVDeviceHelper> devices;
    std::unique_ptr<CVideoCapture> capture;
};

struct SizeCase {
    const char* name;
    std::vector<kivsim::CameraSize> offered;
    kivsim::CameraSize cameraDefault;
    bool ignoresSetFormat;
    bool hasPreviewPin;
    kivsim::CameraSize asked;
    int result;
    kivsim::CameraSize runs;  // the size written back and delivered
};

const SizeCase kSizeCases[] = {
    {"no size asked: the camera's default", {{640, 480}, {320, 240}}, {640, 480}, false, true, {0, 0}, 0, {640, 480}},
    {"only a width asked counts as none", {{640, 480}, {320, 240}}, {640, 480}, false, true, {320, 0}, 0, {640, 480}},
    {"an offered size", {{640, 480}, {320, 240}}, {640, 480}, false, true, {320, 240}, 0, {320, 240}},
    {"a size not offered: the camera's is adopted", {{640, 480}, {320, 240}}, {640, 480}, false, true, {800, 600}, 0,
     {640, 480}},
    {"a camera that ignores the format: its size is adopted", {{640, 480}, {320, 240}}, {640, 480}, true, true,
     {320, 240}, 0, {640, 480}},
    {"no preview pin: the capture pin renders", {{640, 480}, {320, 240}}, {640, 480}, false, false, {320, 240}, 0,
     {320, 240}},
    {"an odd default size is refused", {{321, 241}}, {321, 241}, false, true, {0, 0}, -1, {321, 241}},
    {"a picture beyond the buffer limit is refused", {{8192, 8192}}, {8192, 8192}, false, true, {0, 0}, -1,
     {8192, 8192}},
};

TEST_F(CameraCaptureTest, SizeItRunsAt) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
        kivsim::CameraSettings settings;
        settings.sizes = c.offered;
        settings.defaultSize = c.cameraDefault;
        settings.ignoresSetFormat = c.ignoresSetFormat;
        settings.hasPreviewPin = c.hasPreviewPin;
        kivsim::SetCameraSettings("", settings);
        StartDevices();
        AVParam p;
        p.video.iWidth = c.asked.width;
        p.video.iHeight = c.asked.height;
        ASSERT_EQ(capture->StartCapture(&p), c.result);
        EXPECT_EQ(p.video.iWidth, c.runs.width);
        EXPECT_EQ(p.video.iHeight, c.runs.height);
        if (c.result == 0) {
            EXPECT_EQ(capture->GetWidth(), c.runs.width);
            EXPECT_EQ(capture->GetHeight(), c.runs.height);
            Attach();
            EXPECT_EQ(kivsim::PumpCameraFrames(2), 2);
            std::vector<Picture> got = arrivals.Take();
            ASSERT_EQ(got.size(), 4u) << "each frame reaches the preview and the encoder";
            for (const Picture& pic : got) {
                EXPECT_EQ(pic.width, c.runs.width);
                EXPECT_EQ(pic.height, c.runs.height);
                EXPECT_EQ(pic.bytes.size(), static_cast<size_t>(c.runs.width * c.runs.height * 3 / 2));
            }
        } else {
            EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        }
        capture.reset();
        devices->UnInit();
        devices.reset();
        arrivals.pictures.clear();
        kivsim::ResetMachine();
    }
}

// A record without a frame rate gets the camera's, for the encoder opened from it; a rate the
// host gave is kept.
TEST_F(CameraCaptureTest, RateOfZeroBecomesTheCamerasRate) {
    struct Case {
        int cameraFps, asked, written;
    } cases[] = {{30, 0, 30}, {15, 0, 15}, {30, 20, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kivtest::Fmt("camera %d, asked %d", c.cameraFps, c.asked));
        kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
        kivsim::CameraSettings settings = kivsim::GetCameraSettings("");
        settings.fps = c.cameraFps;
        kivsim::SetCameraSettings("", settings);
        StartDevices();
        AVParam p;
        p.video.iFps = c.asked;
        ASSERT_EQ(capture->StartCapture(&p), 0);
        EXPECT_EQ(p.video.iFps, c.written);
        EXPECT_EQ(capture->GetFps(), c.cameraFps);
        capture.reset();
        devices->UnInit();
        devices.reset();
        kivsim::ResetMachine();
    }
}

TEST_F(CameraCaptureTest, NoCameraOrNoRecordFails) {
    kivtest::LogCapture log;
    kivsim::SetCameras({});
    StartDevices();
    AVParam p;
    EXPECT_EQ(capture->StartCapture(&p), -1);
    EXPECT_EQ(capture->StartCapture(nullptr), -1);
    EXPECT_EQ(log.Count("DeviceName is empty."), 1);
}

// A pure colour comes out as the conversion's worked values in every sample; the bars come out
// mirrored (black at the left, white at the right); numbered frames come out in order, readable
// once mirrored back, the preview getting each before the encoder.
TEST_F(CameraCaptureTest, PicturesAreConvertedMirroredAndInOrder) {
    constexpr int kW = 320, kH = 240;
    kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
    StartDevices();
    AVParam p;
    p.video.iWidth = kW;
    p.video.iHeight = kH;

    SetPattern("solid:FF0000");
    capture->AddProcessor(Encoder());  // before the start: dropped
    ASSERT_EQ(capture->StartCapture(&p), 0);
    EXPECT_EQ(kivsim::PumpCameraFrames(1), 1);
    EXPECT_EQ(arrivals.count.load(), 0) << "targets attach to the running capture only";
    Attach();
    ASSERT_EQ(kivsim::PumpCameraFrames(1), 1);
    {
        std::vector<Picture> got = arrivals.Take();
        ASSERT_EQ(got.size(), 2u);
        const std::vector<uint8_t>& f = got[0].bytes;
        const size_t plane = kW * kH;
        for (size_t i = 0; i < plane; ++i) ASSERT_EQ(f[i], 82) << i;
        for (size_t i = plane; i < plane * 5 / 4; ++i) ASSERT_EQ(f[i], 90) << "U " << i;
        for (size_t i = plane * 5 / 4; i < plane * 3 / 2; ++i) ASSERT_EQ(f[i], 240) << "V " << i;
    }

    SetPattern("bars");
    ASSERT_EQ(capture->StartCapture(&p), 0);
    Attach();
    arrivals.pictures.clear();
    ASSERT_EQ(kivsim::PumpCameraFrames(1), 1);
    {
        std::vector<Picture> got = arrivals.Take();
        ASSERT_EQ(got.size(), 2u);
        const uint8_t* y = got[1].bytes.data();
        for (int row : {0, kH / 2, kH - 1}) {
            EXPECT_EQ(y[row * kW], 16) << "black, mirrored to the left";
            EXPECT_EQ(y[row * kW + kW - 1], 235) << "white, mirrored to the right";
        }
    }

    SetPattern("numbers");
    ASSERT_EQ(capture->StartCapture(&p), 0);
    Attach();
    arrivals.pictures.clear();
    ASSERT_EQ(kivsim::PumpCameraFrames(6), 6);
    std::vector<Picture> got = arrivals.Take();
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].target, i % 2 == 0 ? 'p' : 'e');
        EXPECT_EQ(kivtest::ReadMirroredFrameNumber(got[i].bytes.data(), kW, kH), static_cast<int>(i / 2));
    }
}

// The default renderer's window exists while the graph does and never shows; when the style
// step fails the capture still runs, and the window (left to show itself) appears.
TEST_F(CameraCaptureTest, RendererWindowStaysHidden) {
    kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
    StartDevices();
    AVParam p;
    ASSERT_EQ(capture->StartCapture(&p), 0);
    std::vector<HWND> windows = kivsim::CameraRendererWindows();
    ASSERT_EQ(windows.size(), 1u);
    auto info = kivsim::GetWindowInfo(windows[0]);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->visible);
    EXPECT_EQ(info->style & (WS_CHILD | WS_CLIPCHILDREN), static_cast<DWORD>(WS_CHILD | WS_CLIPCHILDREN));

    kivsim::InjectFailure("IVideoWindow::put_WindowStyle", E_FAIL);
    ASSERT_EQ(capture->StartCapture(&p), 0);
    windows = kivsim::CameraRendererWindows();
    ASSERT_EQ(windows.size(), 1u);
    info = kivsim::GetWindowInfo(windows[0]);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->visible) << "the window settings were left out";
    capture->StopCapture();
    EXPECT_TRUE(kivsim::CameraRendererWindows().empty());
}

// A failure at any step fails the start and leaves nothing running; the next start works.
TEST_F(CameraCaptureTest, FailureAtEachGraphStep) {
    struct Step {
        const char* call;
        int skip;
        int times;
    };
    const Step steps[] = {
        {"CoCreateInstance", 0, 1},                       // the graph
        {"CoCreateInstance", 1, 1},                       // the builder
        {"IGraphBuilder::QueryInterface", 0, 1},          // media control
        {"IGraphBuilder::QueryInterface", 1, 1},          // video window
        {"ICaptureGraphBuilder2::SetFiltergraph", 0, 1},
        {"ICreateDevEnum::CreateClassEnumerator", 0, kivsim::kAlways},  // the device list's too
        {"IMoniker::BindToObject", 0, 1},
        {"IGraphBuilder::AddFilter", 0, 1},               // the camera
        {"ICaptureGraphBuilder2::FindInterface", 0, 1},
        {"IAMStreamConfig::GetFormat", 0, 1},
        {"CoCreateInstance", 3, 1},                       // the grabber (after the device enumerator)
        {"IGraphBuilder::AddFilter", 1, 1},               // the grabber
        {"ISampleGrabber::SetMediaType", 0, 1},
        {"ICaptureGraphBuilder2::RenderStream", 0, 2},    // preview, then capture pin
        {"ISampleGrabber::GetConnectedMediaType", 0, 1},
        {"ISampleGrabber::SetOneShot", 0, 1},
        {"ISampleGrabber::SetBufferSamples", 0, 1},
        {"ISampleGrabber::SetCallback", 0, 1},
        {"IMediaControl::Run", 0, 1},
    };
    kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
    StartDevices();
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.call) + " skip " + std::to_string(step.skip));
        kivsim::InjectFailure(step.call, E_FAIL, step.times, step.skip);
        AVParam p;
        EXPECT_EQ(capture->StartCapture(&p), -1);
        EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        kivsim::ClearFailures();
        ASSERT_EQ(capture->StartCapture(&p), 0);
        Attach();
        EXPECT_EQ(kivsim::PumpCameraFrames(1), 1);
        capture->StopCapture();
    }
    // One failing render step is not a failure: the capture pin renders instead.
    kivsim::ClearFailures();
    kivsim::InjectFailure("ICaptureGraphBuilder2::RenderStream", E_FAIL, 1);
    AVParam p;
    EXPECT_EQ(capture->StartCapture(&p), 0);
    EXPECT_EQ(kivsim::CallCount("ICaptureGraphBuilder2::RenderStream"), 2);
}

// At the camera's own pace: frames arrive on the graph's thread, in order, and none after the
// stop; start/stop cycles while frames flow and targets change leave nothing running.
TEST_F(CameraCaptureTest, RealTimeStartStopCycles) {
    kivsim::CameraSettings s;
    s.fps = 100;
    s.defaultSize = {160, 120};
    s.sizes = {{160, 120}};
    ASSERT_TRUE(kivsim::ParseCameraPattern("numbers", s.pattern));
    kivsim::SetCameraSettings("", s);
    StartDevices();
    AVParam p;
    ASSERT_EQ(capture->StartCapture(&p), 0);
    Attach();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return arrivals.count.load() >= 10; }, 10s));
    capture->StopCapture();
    const int after = arrivals.count.load();
    std::vector<Picture> got = arrivals.Take();
    ASSERT_GE(got.size(), 10u);
    const int first = kivtest::ReadMirroredFrameNumber(got[0].bytes.data(), 160, 120);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(kivtest::ReadMirroredFrameNumber(got[i].bytes.data(), 160, 120), first + static_cast<int>(i / 2)) << i;
    }
    EXPECT_EQ(kivsim::CaptureStreamingThreads(), 0);
    EXPECT_EQ(arrivals.count.load(), after) << "nothing after the stop";

    for (int cycle = 0; cycle < 20; ++cycle) {
        const int before = arrivals.count.load();
        ASSERT_EQ(capture->StartCapture(&p), 0);
        Attach();
        ASSERT_TRUE(kivtest::WaitUntil([&] { return arrivals.count.load() > before; }, 10s)) << cycle;
        Attach();  // replaced while frames flow
        if (cycle % 2) capture->StopCapture();
    }
}

}  // namespace

namespace {

// The camera preview: colour bars through the capture into a display sink on a host window,
// which shows them mirrored (black at the left, white at the right); the picture is written as
// camera_preview.png for a person to look at.
TEST_F(CameraCaptureTest, PreviewShowsTheMirroredBars) {
    kivsim::SetCameraClock(kivsim::CaptureClock::kPump);
    SetPattern("bars");
    StartDevices();
    HWND window = kivsim::CreateHostWindow(640, 480);
    auto sink = std::make_shared<CVideoDisplaySink>();
    ASSERT_EQ(sink->Init(static_cast<long long>(reinterpret_cast<UINT_PTR>(window)), CVideoDisplaySink::kOwnerPreview),
              0);
    ASSERT_EQ(sink->StartThread(sink), 0);
    AVParam p;
    ASSERT_EQ(capture->StartCapture(&p), 0);
    capture->SetPreviewSink(sink);
    EXPECT_TRUE(kivtest::WaitUntil(
        [&] {
            kivsim::PumpCameraFrames(1);
            return kivsim::GetDisplayCounters(window).presents >= 2;
        },
        10s));
    capture->StopCapture();
    sink->Stop();
    sink->ReleaseOwner();
    EXPECT_TRUE(sink->WaitRunEnd(5s));
    std::optional<kivsim::FrontBuffer> front = kivsim::GetFrontBuffer(window);
    ASSERT_TRUE(front);
    std::vector<uint8_t> rgb = kivtest::FrontBufferRgb(*front);
    EXPECT_TRUE(kivsim::WritePngRgb(kivtest::PictureFolder() + "/camera_preview.png", front->width, front->height,
                                    rgb.data()));
    const int y = front->height / 2;
    auto luma = [&](int x) { return static_cast<int>(front->At(x, y) & 0xFF); };  // grey: any channel
    EXPECT_LT(luma(front->width / 32), 40) << "black bar at the left";
    EXPECT_GT(luma(front->width - 1 - front->width / 32), 215) << "white bar at the right";
    sink.reset();
    CThreadPool::UnInstance();
    kivsim::DestroyHostWindow(window);
}

}  // namespace
