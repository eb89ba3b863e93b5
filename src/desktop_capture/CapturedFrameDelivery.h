// What both screen capturers do once the current frame of their queue holds a new picture:
// find the blocks that changed since the previous frame (or the whole frame when there is none
// of the same size), and hand a shared copy carrying that region, the resolution and the capture
// time to the callback.
#pragma once

#include <cstdint>
#include <memory>

#include "desktop_capture/BlockDiffer.h"
#include "desktop_capture/CaptureFrameQueue.h"
#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/InvalidRegionTracker.h"
#include "platform/Screen.h"

namespace webrtc {

void DeliverCapturedFrame(CaptureFrameQueue& queue, std::unique_ptr<BlockDiffer>& differ,
                          InvalidRegionTracker& tracker, HDC desktop_dc, int64_t capture_start_ms,
                          DesktopCapturer::Callback* callback);

}  // namespace webrtc
