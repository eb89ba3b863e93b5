/*
 * Turns the queue's two slots into one delivered frame. The changed region goes into the tracker
 * first and is then taken out into the shared copy. The current slot must hold a frame, and moving
 * the queue on is left to the caller.
 */
#include "desktop_capture/CapturedFrameDelivery.h"

#include "common/TickTime.h"

namespace webrtc {

void DeliverCapturedFrame(CaptureFrameQueue& queue, std::unique_ptr<BlockDiffer>& differ,
                          InvalidRegionTracker& tracker, HDC desktop_dc, int64_t capture_start_ms,
                          DesktopCapturer::Callback* callback) {
    SharedDesktopFrame* current = queue.current_frame();
    SharedDesktopFrame* previous = queue.previous_frame();
    if (previous && previous->size().equals(current->size())) {
        // A differ's block grid and row step are fixed at construction, so a new size or stride
        // needs a new one; otherwise it is reused between captures.
        if (!differ || differ->width() != current->size().width() || differ->height() != current->size().height() ||
            differ->bytes_per_row() != current->stride()) {
            differ = std::make_unique<BlockDiffer>(current->size().width(), current->size().height(),
                                                   DesktopFrame::kBytesPerPixel, current->stride());
        }
        DesktopRegion region;
        differ->CalcDirtyRegion(previous->data(), current->data(), &region);
        tracker.InvalidateRegion(region);
    } else {
        tracker.InvalidateScreen(current->size());
    }
    tracker.set_size_most_recent(current->size());

    std::unique_ptr<SharedDesktopFrame> frame = current->Share();
    frame->set_dpi(DesktopPoint(GetDeviceCaps(desktop_dc, LOGPIXELSX), GetDeviceCaps(desktop_dc, LOGPIXELSY)));
    frame->mutable_updated_region()->Clear();
    tracker.TakeInvalidRegion(frame->mutable_updated_region());
    frame->set_capture_time_ms(static_cast<int>(TickTime::Now() - capture_start_ms));
    // Ownership passes to the callback here, so the frame must not be touched afterwards.
    callback->OnCaptureCompleted(frame.release());
}

}  // namespace webrtc
