#include "desktop_capture/ScreenCapturerWinGdi.h"

#include <cstdio>

#include "common/TickTime.h"
#include "desktop_capture/CapturedFrameDelivery.h"
#include "desktop_capture/DesktopFrameWin.h"
#include "desktop_capture/ScreenCaptureUtils.h"
#include "platform/SystemInfo.h"

namespace webrtc {

namespace {
constexpr UINT DWM_EC_DISABLECOMPOSITION = 0;
constexpr UINT DWM_EC_ENABLECOMPOSITION = 1;
}  // namespace

ScreenCapturerWinGdi::ScreenCapturerWinGdi(const CaptureOptions& options) {
    if (options.disable_effects) {
        // Composition off makes GDI capture much cheaper; it comes back when the capturer goes.
        if (!dwmapi_library_) dwmapi_library_ = LoadLibraryW(u"dwmapi.dll");
        if (dwmapi_library_)
            composition_func_ =
                reinterpret_cast<DwmEnableCompositionFunc>(GetProcAddress(dwmapi_library_, "DwmEnableComposition"));
    }
}

ScreenCapturerWinGdi::~ScreenCapturerWinGdi() {
    ReleaseDeviceContexts();
    if (composition_func_) composition_func_(DWM_EC_ENABLECOMPOSITION);
    if (dwmapi_library_) FreeLibrary(dwmapi_library_);
}

void ScreenCapturerWinGdi::ReleaseDeviceContexts() {
    if (desktop_dc_) {
        ReleaseDC(nullptr, desktop_dc_);
        desktop_dc_ = nullptr;
    }
    if (memory_dc_) {
        DeleteDC(memory_dc_);
        memory_dc_ = nullptr;
    }
}

void ScreenCapturerWinGdi::Start(Callback* callback) {
    callback_ = callback;
    if (composition_func_) composition_func_(DWM_EC_DISABLECOMPOSITION);
}

bool ScreenCapturerWinGdi::GetScreenList(ScreenList* screens) { return webrtc::GetScreenList(screens); }

bool ScreenCapturerWinGdi::SelectScreen(int64_t id) {
    std::u16string device_key;
    const bool valid = IsScreenValid(id, &device_key);
    if (valid) {
        current_screen_id_ = id;
        current_device_key_ = device_key;
    }
    return valid;
}

void ScreenCapturerWinGdi::Capture(const DesktopRegion&) {
    const int64_t capture_start_time = TickTime::Now();
    queue_.MoveToNextFrame();

    // Keep the display and the system awake while capturing; the first failure is reported.
    if (!SetThreadExecutionState(ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED) && !set_thread_execution_state_failed_) {
        set_thread_execution_state_failed_ = true;
        std::printf("Failed to make system & display power assertion: %u\n", static_cast<unsigned>(GetLastError()));
    }

    PrepareCaptureResources();
    if (!CaptureImage()) {
        callback_->OnCaptureCompleted(nullptr);
        return;
    }

    DeliverCapturedFrame(queue_, differ_, helper_, desktop_dc_, capture_start_time, callback_);
}

DesktopRect ScreenCapturerWinGdi::VirtualScreenRect() {
    return DesktopRect::MakeXYWH(GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                                 GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
}

void ScreenCapturerWinGdi::PrepareCaptureResources() {
    // Follow the input desktop (a locked workstation switches to its own).
    std::unique_ptr<DesktopHandle> input_desktop = DesktopHandle::GetInputDesktop();
    if (input_desktop && !desktop_.IsSame(*input_desktop)) {
        ReleaseDeviceContexts();
        // A failed switch leaves the thread on its previous desktop; capture goes on from there.
        desktop_.SetThreadDesktop(std::move(input_desktop));
        if (composition_func_) composition_func_(DWM_EC_DISABLECOMPOSITION);
    }

    const DesktopRect screen_rect = VirtualScreenRect();
    if (!screen_rect.equals(desktop_dc_rect_)) {
        ReleaseDeviceContexts();
        desktop_dc_rect_ = DesktopRect();
    }

    if (!desktop_dc_) {
        desktop_dc_ = GetDC(nullptr);
        memory_dc_ = desktop_dc_ ? CreateCompatibleDC(desktop_dc_) : nullptr;
        desktop_dc_rect_ = screen_rect;
        // New contexts: allocate the frames again and report the next frame as changed whole.
        queue_.Reset();
        helper_.ClearInvalidRegion();
    }
}

bool ScreenCapturerWinGdi::CaptureImage() {
    const DesktopSize size = region.size();
    if (size.width() <= 0 || size.height() <= 0) return false;
    // Without both device contexts there is nothing to copy from or into: report no frame
    // (the next capture makes them again).
    if (!desktop_dc_ || !memory_dc_) {
        ReleaseDeviceContexts();
        return false;
    }

    if (!queue_.current_frame() || !queue_.current_frame()->size().equals(size)) {
        const std::size_t buffer_size = static_cast<std::size_t>(size.width()) * size.height() * DesktopFrame::kBytesPerPixel;
        SharedMemory* shared_memory = callback_->CreateSharedMemory(buffer_size);
        std::unique_ptr<DesktopFrameWin> buffer = DesktopFrameWin::Create(size, shared_memory, desktop_dc_);
        if (!buffer) return false;
        queue_.ReplaceCurrentFrame(std::move(buffer));
    }

    DesktopFrameWin* current = static_cast<DesktopFrameWin*>(queue_.current_frame()->GetUnderlyingFrame());
    HGDIOBJ previous_object = SelectObject(memory_dc_, current->bitmap());
    if (!previous_object) return false;  // nothing was copied: no frame rather than stale pixels
    const BOOL copied = BitBlt(memory_dc_, 0, 0, size.width(), size.height(), desktop_dc_, region.left(), region.top(),
                               SRCCOPY | CAPTUREBLT);
    SelectObject(memory_dc_, previous_object);
    return copied != FALSE;
}

}  // namespace webrtc
