// The screen-capturer interfaces of the desktop capture code and their options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "desktop_capture/DesktopFrame.h"
#include "desktop_capture/DesktopGeometry.h"
#include "desktop_capture/DesktopRegion.h"
#include "platform/WinTypes.h"

namespace webrtc {

struct CaptureOptions {
    bool use_magnifier = false;
    bool update_notifications = true;  // read by no capturer
    bool disable_effects = true;       // the GDI capturer turns desktop composition off while it lives
};

class DesktopCapturer {
public:
    class Callback {
    public:
        // Memory for a frame of `size` bytes, or null: the capturer then allocates its own.
        virtual SharedMemory* CreateSharedMemory(std::size_t size) = 0;
        // One captured frame (the callback owns it), or null when the capture failed.
        virtual void OnCaptureCompleted(DesktopFrame* frame) = 0;
        virtual ~Callback() = default;
    };

    virtual ~DesktopCapturer() = default;
    virtual void Start(Callback* callback) = 0;
    // Captures once and calls OnCaptureCompleted exactly once, on the calling thread.
    virtual void Capture(const DesktopRegion& region) = 0;
    virtual void SetExcludedWindow(HWND window) { (void)window; }
};

class ScreenCapturer : public DesktopCapturer {
public:
    using ScreenList = std::vector<int64_t>;
    class ShapeObserver;

    virtual void SetShapeObserver(ShapeObserver* observer) { (void)observer; }
    // The indexes of the displays attached to the desktop.
    virtual bool GetScreenList(ScreenList* screens) = 0;
    // -1 selects the whole virtual screen.
    virtual bool SelectScreen(int64_t id) = 0;

    // The rectangle of the virtual screen that is captured, in screen coordinates.
    DesktopRect region;
};

std::unique_ptr<ScreenCapturer> CreateScreenCapturer(const CaptureOptions& options);

}  // namespace webrtc
