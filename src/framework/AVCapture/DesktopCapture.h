// The screen source of the media pipeline: on its own thread it captures the configured region
// (cursor drawn in) once per frame interval and hands each BGRA picture to a grabber callback in
// desktop mode, which converts it to I420 for the encoder and takes JPEG snapshots.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/KIVThread.h"
#include "desktop_capture/DesktopAndCursorComposer.h"
#include "desktop_capture/DesktopCapturer.h"
#include "framework/AVCapture/VideoSampleGrabberCallback.h"
#include "framework/ICapture.h"

namespace webrtc {
namespace videocapturemodule {

class CDesktopCapture : public ICapture, public DesktopCapturer::Callback, public CKIVThread {
public:
    CDesktopCapture() = default;
    ~CDesktopCapture() override;

    // Builds the capture chain for the record's region, frame rate and desktop source, and
    // starts the capture thread. 0, or -1 for a region that cannot be captured (no display, a
    // size of 0 or below, or a picture too large for a buffer) or a second start. Odd sizes are
    // rounded down to even, and written back into the record, since the encoder needs even ones;
    // so is the frame rate a rate of 0 stands for. A region whose edges or whose origin on the
    // display lie beyond the range of screen coordinates is refused (-1).
    int StartCapture(AVParam* param) override;
    void StopCapture() override;
    void AddProcessor(std::shared_ptr<CProcessor> processor) override;
    bool IsCapturing();

    // The next captured frame is written to `path` as a JPEG.
    void GrabOneFrame(const std::string& path);

    // DesktopCapturer::Callback
    SharedMemory* CreateSharedMemory(std::size_t size) override;
    void OnCaptureCompleted(DesktopFrame* frame) override;

protected:
    void run() override;

private:
    std::unique_ptr<DesktopAndCursorComposer> m_composer;
    std::mutex m_mutexCapture;
    std::condition_variable m_condWake;
    bool m_bCapturing = false;
    uint32_t m_uFrameIntervalMs = 0;
    std::shared_ptr<CVideoSampleGrabberCallback> m_spGrabberCallback;
};

}  // namespace videocapturemodule
}  // namespace webrtc
