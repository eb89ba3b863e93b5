// A frame backed by a DIB section, so that BitBlt copies the screen straight into its pixels.
#pragma once

#include <memory>

#include "desktop_capture/DesktopFrame.h"
#include "platform/Screen.h"

namespace webrtc {

class DesktopFrameWin : public DesktopFrame {
public:
    ~DesktopFrameWin() override;

    // Null (the shared memory deleted) when the DIB section cannot be made.
    static std::unique_ptr<DesktopFrameWin> Create(DesktopSize size, SharedMemory* shared_memory, HDC hdc);

    HBITMAP bitmap() const { return bitmap_; }

private:
    DesktopFrameWin(DesktopSize size, int stride, uint8_t* data, SharedMemory* shared_memory, HBITMAP bitmap);

    HBITMAP const bitmap_;
    std::unique_ptr<SharedMemory> owned_shared_memory_;
};

}  // namespace webrtc
