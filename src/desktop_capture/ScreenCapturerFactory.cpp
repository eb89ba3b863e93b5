#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/ScreenCapturerWinGdi.h"

namespace webrtc {

std::unique_ptr<ScreenCapturer> CreateScreenCapturer(const CaptureOptions& options) {
    return std::make_unique<ScreenCapturerWinGdi>(options);
}

}  // namespace webrtc
