// Reports the cursor's shape when it changes and its position before every screen capture.
#pragma once

#include <cstdint>
#include <memory>

#include "desktop_capture/MouseCursor.h"
#include "platform/Screen.h"

namespace webrtc {

class MouseCursorMonitor {
public:
    enum CursorState { INSIDE = 0, OUTSIDE = 1 };
    enum Mode { SHAPE_ONLY = 0, SHAPE_AND_POSITION = 1 };

    class Callback {
    public:
        virtual void OnCursorShape(CursorImage* cursor_image) = 0;  // the callback owns it
        virtual void OnCursorPosition(CursorState state, const DesktopPoint& position) = 0;
        virtual ~Callback() = default;
    };

    virtual ~MouseCursorMonitor() = default;
    virtual void Init(Callback* callback, Mode mode) = 0;
    virtual void Capture() = 0;

    // A monitor for a display (-1: the whole virtual screen); positions are relative to its
    // top-left corner.
    static std::unique_ptr<MouseCursorMonitor> CreateForScreen(int64_t screen);
};

class MouseCursorMonitorWin : public MouseCursorMonitor {
public:
    explicit MouseCursorMonitorWin(int64_t screen);
    ~MouseCursorMonitorWin() override;

    void Init(Callback* callback, Mode mode) override;
    void Capture() override;

private:
    DesktopRect GetScreenRect();

    HWND window_ = nullptr;
    int64_t screen_;
    Callback* callback_ = nullptr;
    Mode mode_ = SHAPE_AND_POSITION;
    HDC desktop_dc_ = nullptr;
    HCURSOR last_cursor_ = nullptr;
};

}  // namespace webrtc
