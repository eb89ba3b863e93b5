// The area that changed since the last frame was emitted, accumulated between captures.
#pragma once

#include <mutex>

#include "desktop_capture/DesktopGeometry.h"
#include "desktop_capture/DesktopRegion.h"

namespace webrtc {

class InvalidRegionTracker {
public:
    void InvalidateRegion(const DesktopRegion& invalid_region);
    void InvalidateScreen(const DesktopSize& size);
    void ClearInvalidRegion();
    // `invalid_region` receives everything accumulated since the last take; the tracker is left
    // empty.
    void TakeInvalidRegion(DesktopRegion* invalid_region);

    const DesktopSize& size_most_recent() const { return size_most_recent_; }
    void set_size_most_recent(const DesktopSize& size) { size_most_recent_ = size; }

private:
    DesktopRegion invalid_region_;
    std::mutex mutex_;
    DesktopSize size_most_recent_;
    int log_grid_size_ = 0;  // 0: the region is not aligned to a grid
};

}  // namespace webrtc
