// A cursor picture (premultiplied BGRA) and its hotspot, and how one is made from a cursor
// handle's mask and colour bitmaps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "desktop_capture/DesktopFrame.h"
#include "platform/Screen.h"

namespace webrtc {

class CursorImage {
public:
    CursorImage(std::unique_ptr<DesktopFrame> image, const DesktopPoint& hotspot)
        : image_(std::move(image)), hotspot_(hotspot) {}
    const DesktopFrame& image() const { return *image_; }
    const DesktopPoint& hotspot() const { return hotspot_; }

private:
    std::unique_ptr<DesktopFrame> image_;
    DesktopPoint hotspot_;
};

// The cursor picture from a cursor's bitmaps: `mask` holds the AND mask (width × height values)
// and, for a monochrome cursor (no `color`), the XOR mask below it; `mask_height` is the mask
// bitmap's height. Colour cursors without alpha and monochrome ones are combined with the AND
// mask; cursors that invert the screen get a white outline. Null for sizes that do not fit.
std::unique_ptr<CursorImage> CursorImageFromBits(int width, int mask_height, const DesktopPoint& hotspot,
                                                 const std::vector<uint32_t>& mask, const std::vector<uint32_t>* color);

// Reads the bitmaps of `cursor` and builds its picture; null (with a line on standard output)
// when a read fails.
std::unique_ptr<CursorImage> CursorImageFromHandle(HDC dc, HCURSOR cursor);

}  // namespace webrtc
