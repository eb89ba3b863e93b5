#include "framework/AVCapture/DesktopCapture.h"

#include <chrono>
#include <limits>

#include "common/BytePool.h"
#include "common/KIVLog.h"
#include "desktop_capture/MouseCursorMonitor.h"
#include "desktop_capture/ScreenCaptureUtils.h"

namespace webrtc {
namespace videocapturemodule {

namespace {
// A frame rate of 0 would capture back to back and spin a core: it takes the default rate.
constexpr uint32_t kDefaultFrameRate = 20;

bool IsCoordinate(long long value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}
}  // namespace

CDesktopCapture::~CDesktopCapture() {
    StopCapture();
    m_composer.reset();
}

int CDesktopCapture::StartCapture(AVParam* param) {
    if (!param) return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutexCapture);
        if (m_composer) return -1;  // the chain is built once per object
    }
    VideoParam& video = param->video;
    // Even sizes only (the chroma planes and the encoder need them); what a buffer can hold.
    const int width = video.iWidth & ~1;
    const int height = video.iHeight & ~1;
    if (width <= 0 || height <= 0 || static_cast<long long>(width) * height * 4 >= CBytePool::kMaxSize) {
        KIV_LOG(0, "CDesktopCapture::StartCapture refused region %dx%d", video.iWidth, video.iHeight);
        return -1;
    }
    video.iWidth = width;
    video.iHeight = height;

    // The source display must exist; its top-left is where the cursor monitor measures from.
    std::u16string deviceKey;
    const int64_t sourceId = video.iDesktopSourceId;
    const DesktopRect display =
        IsScreenValid(sourceId, &deviceKey) ? GetScreenRect(sourceId, deviceKey) : DesktopRect();
    if (display.is_empty()) {
        KIV_LOG(0, "CDesktopCapture::StartCapture no display %d", video.iDesktopSourceId);
        return -1;
    }
    // The region's far edges and its origin on the display are screen coordinates too: an origin
    // near the end of the range would wrap round to the other side of the screen.
    if (!IsCoordinate(static_cast<long long>(video.iX) + width) ||
        !IsCoordinate(static_cast<long long>(video.iY) + height) ||
        !IsCoordinate(static_cast<long long>(video.iX) - display.left()) ||
        !IsCoordinate(static_cast<long long>(video.iY) - display.top())) {
        KIV_LOG(0, "CDesktopCapture::StartCapture refused region at %d,%d", video.iX, video.iY);
        return -1;
    }

    const uint32_t fps = video.iFps > 0 ? static_cast<uint32_t>(video.iFps) : kDefaultFrameRate;
    m_uFrameIntervalMs = 1000 / fps;
    // The encoder and the file are opened from the same record: they take the rate the frames
    // really come at.
    video.iFps = static_cast<int>(fps);

    param->bIsDesktop = true;
    auto grabber = std::make_shared<CVideoSampleGrabberCallback>(*param);

    CaptureOptions options;
    options.disable_effects = false;  // desktop composition is left as it is
    std::unique_ptr<ScreenCapturer> capturer = CreateScreenCapturer(options);
    capturer->SelectScreen(sourceId);
    capturer->region = DesktopRect::MakeXYWH(video.iX, video.iY, width, height);
    const DesktopPoint regionOnDisplay = DesktopPoint(video.iX, video.iY).subtract(display.top_left());
    auto composer = std::make_unique<DesktopAndCursorComposer>(
        capturer.release(), MouseCursorMonitor::CreateForScreen(sourceId).release(), regionOnDisplay);

    {
        std::lock_guard<std::mutex> lock(m_mutexCapture);
        m_spGrabberCallback = grabber;
        m_composer = std::move(composer);
        m_composer->Start(this);
        m_bCapturing = true;
    }
    Start();
    return 0;
}

void CDesktopCapture::StopCapture() {
    {
        std::lock_guard<std::mutex> lock(m_mutexCapture);
        m_bCapturing = false;
    }
    m_condWake.notify_all();
    StopWait();
}

void CDesktopCapture::AddProcessor(std::shared_ptr<CProcessor> processor) {
    std::shared_ptr<CVideoSampleGrabberCallback> grabber;
    {
        std::lock_guard<std::mutex> lock(m_mutexCapture);
        grabber = m_spGrabberCallback;
    }
    if (grabber) grabber->SetProcessor(std::move(processor));
}

bool CDesktopCapture::IsCapturing() {
    std::lock_guard<std::mutex> lock(m_mutexCapture);
    return m_bCapturing;
}

void CDesktopCapture::GrabOneFrame(const std::string& path) {
    std::shared_ptr<CVideoSampleGrabberCallback> grabber;
    {
        std::lock_guard<std::mutex> lock(m_mutexCapture);
        grabber = m_spGrabberCallback;
    }
    if (grabber) grabber->GrabOneFrame(path);
}

SharedMemory* CDesktopCapture::CreateSharedMemory(std::size_t) { return nullptr; }

void CDesktopCapture::OnCaptureCompleted(DesktopFrame* frame) {
    std::unique_ptr<DesktopFrame> owned(frame);  // deleting it restores the pixels under the cursor
    if (!owned) return;
    std::lock_guard<std::mutex> lock(m_mutexCapture);
    if (!m_bCapturing || !m_spGrabberCallback) return;
    const long length = static_cast<long>(owned->size().width()) * owned->size().height() * 4;
    m_spGrabberCallback->BufferCB(0.0, owned->data(), length);
}

void CDesktopCapture::run() {
    while (!IsStop()) {
        {
            std::unique_lock<std::mutex> lock(m_mutexCapture);
            m_condWake.wait_for(lock, std::chrono::milliseconds(m_uFrameIntervalMs), [this] { return !m_bCapturing; });
            if (!m_bCapturing) return;
        }
        // Unlocked: the frame comes back through OnCaptureCompleted, which takes the mutex.
        if (m_composer) m_composer->Capture(DesktopRegion());
    }
    KIV_LOG(1, "CDesktopCapture::run() leave thread!");
}

}  // namespace videocapturemodule
}  // namespace webrtc
