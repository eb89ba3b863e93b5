/*
 * Polls the system cursor and reports to a callback: the shape when the handle differs from the
 * last one seen, then the position relative to the chosen display. Init must run before Capture,
 * since it supplies the callback and the screen context that shapes are read with. If the cursor
 * query fails, that round reports nothing.
 */
#include "desktop_capture/MouseCursorMonitor.h"

#include <cstdio>
#include <cstring>

#include "desktop_capture/ScreenCaptureUtils.h"

namespace webrtc {

std::unique_ptr<MouseCursorMonitor> MouseCursorMonitor::CreateForScreen(int64_t screen) {
    return std::make_unique<MouseCursorMonitorWin>(screen);
}

MouseCursorMonitorWin::MouseCursorMonitorWin(int64_t screen) : screen_(screen) {}

MouseCursorMonitorWin::~MouseCursorMonitorWin() {
    if (desktop_dc_) ReleaseDC(nullptr, desktop_dc_);
}

void MouseCursorMonitorWin::Init(Callback* callback, Mode mode) {
    callback_ = callback;
    mode_ = mode;
    desktop_dc_ = GetDC(nullptr);
}

void MouseCursorMonitorWin::Capture() {
    CURSORINFO cursor_info;
    std::memset(&cursor_info, 0, sizeof cursor_info);
    cursor_info.cbSize = sizeof cursor_info;
    if (!GetCursorInfo(&cursor_info)) {
        std::printf("Unable to get cursor info. Error = %u\n", static_cast<unsigned>(GetLastError()));
        return;
    }

    if (last_cursor_ != cursor_info.hCursor) {
        // Remembered even when the shape cannot be read: it is not retried until the cursor changes.
        last_cursor_ = cursor_info.hCursor;
        std::unique_ptr<CursorImage> cursor = CursorImageFromHandle(desktop_dc_, cursor_info.hCursor);
        if (cursor) callback_->OnCursorShape(cursor.release());
    }

    if (mode_ != SHAPE_AND_POSITION) return;

    DesktopPoint position(cursor_info.ptScreenPos.x, cursor_info.ptScreenPos.y);
    // A hidden cursor counts as outside wherever it is.
    bool inside = cursor_info.flags == CURSOR_SHOWING;
    const DesktopRect rect = GetScreenRect();
    if (inside) inside = rect.Contains(position);
    // The position is shifted even when it lies outside, so it can be negative: with a display
    // starting at x = 1920, a cursor at 2000 reports 80 and one at 1900 reports -20.
    position = position.subtract(rect.top_left());
    callback_->OnCursorPosition(inside ? INSIDE : OUTSIDE, position);
}

DesktopRect MouseCursorMonitorWin::GetScreenRect() {
    if (screen_ == -1) return webrtc::GetScreenRect(-1, u"");
    std::u16string device_key;
    if (!IsScreenValid(screen_, &device_key)) return DesktopRect();
    return webrtc::GetScreenRect(screen_, device_key);
}

}  // namespace webrtc
