// The screen capturers' two frame slots: the frame being captured and the previous one, which
// change detection compares it with.
#pragma once

#include <memory>

#include "desktop_capture/SharedDesktopFrame.h"

namespace webrtc {

class CaptureFrameQueue {
public:
    void MoveToNextFrame() { current_ = (current_ + 1) % kQueueLength; }
    SharedDesktopFrame* current_frame() const { return frames_[current_].get(); }
    SharedDesktopFrame* previous_frame() const { return frames_[(current_ + kQueueLength - 1) % kQueueLength].get(); }
    void ReplaceCurrentFrame(std::unique_ptr<DesktopFrame> frame) {
        frames_[current_] = SharedDesktopFrame::Wrap(std::move(frame));
    }
    void Reset() {
        for (auto& frame : frames_) frame.reset();
    }

private:
    static constexpr int kQueueLength = 2;
    int current_ = 0;
    std::unique_ptr<SharedDesktopFrame> frames_[kQueueLength];
};

}  // namespace webrtc
