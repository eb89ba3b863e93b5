/*
 * Collects changed areas under a mutex, so that one thread can report changes while another takes
 * them.
 */
#include "desktop_capture/InvalidRegionTracker.h"

namespace webrtc {

void InvalidRegionTracker::InvalidateRegion(const DesktopRegion& invalid_region) {
    std::lock_guard<std::mutex> lock(mutex_);
    invalid_region_.AddRegion(invalid_region);
}

void InvalidRegionTracker::InvalidateScreen(const DesktopSize& size) {
    std::lock_guard<std::mutex> lock(mutex_);
    invalid_region_.AddRect(DesktopRect::MakeSize(size));
}

void InvalidRegionTracker::ClearInvalidRegion() {
    std::lock_guard<std::mutex> lock(mutex_);
    invalid_region_.Clear();
}

void InvalidRegionTracker::TakeInvalidRegion(DesktopRegion* invalid_region) {
    invalid_region->Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping with the emptied region hands over the content and resets the tracker in one step,
    // so no change reported in between is lost.
    invalid_region->Swap(&invalid_region_);
}

}  // namespace webrtc
