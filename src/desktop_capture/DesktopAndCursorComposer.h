// Wraps a screen capturer and draws the cursor into every frame it is over. The drawing is undone
// when the frame is deleted, so the capturer's kept frame (used for change detection) never
// contains the cursor.
#pragma once

#include <memory>

#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/MouseCursorMonitor.h"

namespace webrtc {

class DesktopAndCursorComposer : public DesktopCapturer,
                                 public DesktopCapturer::Callback,
                                 public MouseCursorMonitor::Callback {
public:
    // Takes both; `mouse_monitor` may be null (no cursor drawn). `capture_origin` is the
    // top-left corner of what the capturer copies, relative to the monitor's display, so the
    // cursor lands where it is within the captured region.
    DesktopAndCursorComposer(DesktopCapturer* desktop_capturer, MouseCursorMonitor* mouse_monitor,
                             const DesktopPoint& capture_origin = DesktopPoint());
    ~DesktopAndCursorComposer() override;

    void Start(DesktopCapturer::Callback* callback) override;
    void Capture(const DesktopRegion& region) override;
    void SetExcludedWindow(HWND window) override;

private:
    SharedMemory* CreateSharedMemory(std::size_t size) override;
    void OnCaptureCompleted(DesktopFrame* frame) override;
    void OnCursorShape(CursorImage* cursor) override;
    void OnCursorPosition(MouseCursorMonitor::CursorState state, const DesktopPoint& position) override;

    std::unique_ptr<DesktopCapturer> desktop_capturer_;
    std::unique_ptr<MouseCursorMonitor> mouse_monitor_;
    DesktopCapturer::Callback* callback_ = nullptr;
    std::unique_ptr<CursorImage> cursor_;
    MouseCursorMonitor::CursorState cursor_state_ = MouseCursorMonitor::OUTSIDE;
    DesktopPoint cursor_position_;
    DesktopPoint capture_origin_;
};

}  // namespace webrtc
