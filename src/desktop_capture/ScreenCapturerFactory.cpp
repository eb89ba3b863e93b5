/*
 * Builds the GDI capturer in either case; with the magnifier option, it is handed to the magnifier
 * capturer as its fallback.
 */
#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/ScreenCapturerWinGdi.h"
#include "desktop_capture/ScreenCapturerWinMagnifier.h"

namespace webrtc {

std::unique_ptr<ScreenCapturer> CreateScreenCapturer(const CaptureOptions& options) {
    auto gdi = std::make_unique<ScreenCapturerWinGdi>(options);
    if (!options.use_magnifier) return gdi;
    return std::make_unique<ScreenCapturerWinMagnifier>(std::move(gdi));
}

}  // namespace webrtc
