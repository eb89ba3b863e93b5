// The GDI screen capturer: one BitBlt of the capture region per frame into a DIB section,
// following the input desktop, with the changed blocks reported as the frame's updated region.
#pragma once

#include <memory>
#include <string>

#include "desktop_capture/BlockDiffer.h"
#include "desktop_capture/CaptureFrameQueue.h"
#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/DesktopHandle.h"
#include "desktop_capture/InvalidRegionTracker.h"
#include "platform/Screen.h"

namespace webrtc {

class ScreenCapturerWinGdi : public ScreenCapturer {
public:
    explicit ScreenCapturerWinGdi(const CaptureOptions& options);
    ~ScreenCapturerWinGdi() override;

    void Start(Callback* callback) override;
    void Capture(const DesktopRegion& region) override;
    bool GetScreenList(ScreenList* screens) override;
    bool SelectScreen(int64_t id) override;

private:
    using DwmEnableCompositionFunc = long (*)(UINT);

    void PrepareCaptureResources();
    bool CaptureImage();
    void ReleaseDeviceContexts();
    // The virtual screen as the device contexts cover it.
    static DesktopRect VirtualScreenRect();

    Callback* callback_ = nullptr;
    int64_t current_screen_id_ = -1;
    std::u16string current_device_key_;
    InvalidRegionTracker helper_;
    ThreadDesktopScope desktop_;
    HDC desktop_dc_ = nullptr;
    HDC memory_dc_ = nullptr;
    CaptureFrameQueue queue_;
    DesktopRect desktop_dc_rect_;
    std::unique_ptr<BlockDiffer> differ_;
    HMODULE dwmapi_library_ = nullptr;
    DwmEnableCompositionFunc composition_func_ = nullptr;
    bool set_thread_execution_state_failed_ = false;
};

}  // namespace webrtc
