/*
 * Turns a Windows cursor into a 32-bit picture with premultiplied alpha and a hotspot. The handle
 * version reads the cursor's bitmaps through GDI and passes plain pixel arrays to the other
 * function, which needs no GDI and does the conversion. Colour pixels with alpha keep it;
 * otherwise the AND mask decides which pixels are opaque. Failure at any step gives null.
 */
#include "desktop_capture/MouseCursor.h"

#include <cstdio>
#include <cstring>

namespace webrtc {

namespace {

// Alpha is the top byte of each value. The mask white differs from the opaque white in having a
// zero there.
constexpr uint32_t kPixelRgbaBlack = 0xFF000000;
constexpr uint32_t kPixelRgbaWhite = 0xFFFFFFFF;
constexpr uint32_t kPixelRgbaTransparent = 0x00000000;
constexpr uint32_t kPixelRgbWhite = 0x00FFFFFF;

// One non-zero alpha byte is enough; if all are zero, the picture carries no transparency and the
// masks must supply it.
bool HasAlphaChannel(const uint32_t* data, int count) {
    for (int i = 0; i < count; ++i)
        if (data[i] & 0xFF000000) return true;
    return false;
}

// Transparent pixels next to black ones become white, so an inverting cursor stays visible
// against a dark background.
void AddCursorOutline(int width, int height, uint32_t* data) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t& pixel = data[y * width + x];
            // Only black neighbours count, so pixels turned white here do not spread the outline
            // further, and working in place is fine.
            if (pixel != kPixelRgbaTransparent) continue;
            if ((y > 0 && data[(y - 1) * width + x] == kPixelRgbaBlack) ||
                (y < height - 1 && data[(y + 1) * width + x] == kPixelRgbaBlack) ||
                (x > 0 && data[y * width + x - 1] == kPixelRgbaBlack) ||
                (x < width - 1 && data[y * width + x + 1] == kPixelRgbaBlack)) {
                pixel = kPixelRgbaWhite;
            }
        }
    }
}

void AlphaMultiply(uint8_t* data, int count) {
    for (int i = 0; i < count; ++i, data += 4) {
        const int alpha = data[3];
        // Premultiplies each colour: 200 at alpha 128 becomes 100. Alpha 255 changes nothing and
        // alpha 0 clears the colour.
        data[0] = static_cast<uint8_t>(data[0] * alpha / 255);
        data[1] = static_cast<uint8_t>(data[1] * alpha / 255);
        data[2] = static_cast<uint8_t>(data[2] * alpha / 255);
    }
}

bool ReadBits(HDC dc, HBITMAP bitmap, int width, int height, uint32_t* out) {
    BITMAPV5HEADER header;
    std::memset(&header, 0, sizeof header);
    header.bV5Size = sizeof header;
    header.bV5Width = width;
    // A negative height asks for the top row first. `out` must hold width × height values; at 32
    // bits a pixel, rows have no padding.
    header.bV5Height = -height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_RGB;
    header.bV5AlphaMask = 0xFF000000;
    header.bV5CSType = LCS_WINDOWS_COLOR_SPACE;
    header.bV5Intent = LCS_GM_BUSINESS;
    return GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out, reinterpret_cast<BITMAPINFO*>(&header),
                     DIB_RGB_COLORS) != 0;
}

}  // namespace

std::unique_ptr<CursorImage> CursorImageFromBits(int width, int mask_height, const DesktopPoint& hotspot,
                                                 const std::vector<uint32_t>& mask, const std::vector<uint32_t>* color) {
    if (width <= 0 || mask_height <= 0 || mask.size() != static_cast<std::size_t>(width) * mask_height) return nullptr;
    int height = mask_height;
    // Without a colour bitmap the mask holds two pictures, AND above XOR, so a 32 × 64 mask
    // describes a 32 × 32 cursor.
    if (!color) height = mask_height / 2 > 0 ? mask_height / 2 : 1;
    if (color && color->size() != static_cast<std::size_t>(width) * height) return nullptr;
    if (!color && mask_height < 2) return nullptr;  // no XOR half to read

    auto image = std::make_unique<BasicDesktopFrame>(DesktopSize(width, height));
    uint32_t* image_data = reinterpret_cast<uint32_t*>(image->data());
    const int count = width * height;
    bool has_alpha = false;
    if (color) {
        std::memcpy(image_data, color->data(), static_cast<std::size_t>(count) * 4);
        has_alpha = HasAlphaChannel(image_data, count);
    } else {
        // Monochrome: the XOR mask is the picture.
        std::memcpy(image_data, mask.data() + count, static_cast<std::size_t>(count) * 4);
    }

    if (!has_alpha) {
        bool add_outline = false;
        const uint32_t* and_mask = mask.data();
        for (int i = 0; i < count; ++i) {
            if (and_mask[i] == kPixelRgbWhite) {
                if (image_data[i] != 0) {
                    // The screen would be inverted here: draw black and outline it in white.
                    image_data[i] = kPixelRgbaBlack;
                    add_outline = true;
                } else {
                    image_data[i] = kPixelRgbaTransparent;
                }
            } else {
                // Alpha is zero here, so the XOR makes the pixel opaque and keeps its colour:
                // 0x00FF0000 becomes 0xFFFF0000.
                image_data[i] ^= kPixelRgbaBlack;
            }
        }
        // Runs after the loop, because it looks at neighbours on all sides and they need their
        // final values.
        if (add_outline) AddCursorOutline(width, height, image_data);
    }

    // Pictures built from masks pass through unchanged, as their pixels are either opaque or
    // wholly zero.
    AlphaMultiply(image->data(), count);
    return std::make_unique<CursorImage>(std::move(image), hotspot);
}

std::unique_ptr<CursorImage> CursorImageFromHandle(HDC dc, HCURSOR cursor) {
    ICONINFO icon_info;
    if (!GetIconInfo(cursor, &icon_info)) {
        std::printf("Unable to get cursor icon info. Error = %u\n", static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    // Both bitmaps are the caller's; they go on every exit.
    struct Bitmaps {
        ICONINFO& info;
        ~Bitmaps() {
            if (info.hbmMask) DeleteObject(info.hbmMask);
            if (info.hbmColor) DeleteObject(info.hbmColor);
        }
    } scoped{icon_info};
    const DesktopPoint hotspot(static_cast<int>(icon_info.xHotspot), static_cast<int>(icon_info.yHotspot));

    BITMAP bitmap_info;
    if (!GetObjectW(icon_info.hbmMask, sizeof bitmap_info, &bitmap_info)) {
        std::printf("Unable to get bitmap info. Error = %u\n", static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    const int width = bitmap_info.bmWidth;
    const int mask_height = bitmap_info.bmHeight;
    if (width <= 0 || mask_height <= 0) return nullptr;

    std::vector<uint32_t> mask(static_cast<std::size_t>(width) * mask_height);
    if (!ReadBits(dc, icon_info.hbmMask, width, mask_height, mask.data())) {
        std::printf("Unable to get bitmap bits. Error = %u\n", static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    // A cursor with no colour bitmap is monochrome, and the null tells the conversion to split the
    // mask.
    if (!icon_info.hbmColor) return CursorImageFromBits(width, mask_height, hotspot, mask, nullptr);

    // For a colour cursor the mask has a single half, so its height is also that of the colour
    // bitmap.
    std::vector<uint32_t> color(static_cast<std::size_t>(width) * mask_height);
    if (!ReadBits(dc, icon_info.hbmColor, width, mask_height, color.data())) {
        std::printf("Unable to get bitmap bits. Error = %u\n", static_cast<unsigned>(GetLastError()));
        return nullptr;
    }
    return CursorImageFromBits(width, mask_height, hotspot, mask, &color);
}

}  // namespace webrtc
