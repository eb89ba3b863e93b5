// Captures through the magnification library: a hidden host window holds a magnifier control
// whose scaling callback receives the unscaled screen image, so one window can be left out of
// the capture. Falls back to its GDI capturer for good when the magnifier cannot be used.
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

class ScreenCapturerWinMagnifier : public ScreenCapturer {
public:
    explicit ScreenCapturerWinMagnifier(std::unique_ptr<ScreenCapturer> fallback_capturer);
    ~ScreenCapturerWinMagnifier() override;

    void Start(Callback* callback) override;
    void Capture(const DesktopRegion& region) override;
    void SetExcludedWindow(HWND window) override;
    bool GetScreenList(ScreenList* screens) override;
    bool SelectScreen(int64_t id) override;

private:
    bool CaptureImage(const DesktopRect& rect);
    bool InitializeMagnifier();
    void StartFallbackCapturer();
    void CreateCurrentFrameIfNecessary(const DesktopSize& size);
    // Whether the capture concerns the primary display only, which the magnifier can show.
    bool IsCapturingPrimaryScreenOnly() const;
    void OnCaptured(void* data, const MAGIMAGEHEADER& header);
    static BOOL OnMagImageScalingCallback(HWND hwnd, void* srcdata, MAGIMAGEHEADER srcheader, void* destdata,
                                          MAGIMAGEHEADER destheader, RECT unclipped, RECT clipped, HRGN dirty);

    std::unique_ptr<ScreenCapturer> fallback_capturer_;
    bool fallback_capturer_started_ = false;
    Callback* callback_ = nullptr;
    int64_t current_screen_id_ = -1;
    std::u16string current_device_key_;
    HWND excluded_window_ = nullptr;
    InvalidRegionTracker helper_;
    CaptureFrameQueue queue_;
    std::unique_ptr<BlockDiffer> differ_;
    bool set_thread_execution_state_failed_ = false;
    ThreadDesktopScope desktop_;
    HDC desktop_dc_ = nullptr;
    HMODULE mag_lib_handle_ = nullptr;
    MagInitializeFunc mag_initialize_func_ = nullptr;
    MagUninitializeFunc mag_uninitialize_func_ = nullptr;
    MagSetWindowSourceFunc set_window_source_func_ = nullptr;
    MagSetWindowFilterListFunc set_window_filter_list_func_ = nullptr;
    MagSetImageScalingCallbackFunc set_image_scaling_callback_func_ = nullptr;
    HWND host_window_ = nullptr;
    HWND magnifier_window_ = nullptr;
    bool magnifier_initialized_ = false;
    bool magnifier_capture_succeeded_ = true;
};

}  // namespace webrtc
