#include "framework/AVCapture/VideoFrameConvert.h"

#include <cstddef>

bool CameraRgb24ToMirroredI420(const uint8_t* bgr, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v) {
    if (!bgr || !y || !u || !v || width <= 0 || height <= 0 || width % 2 || height % 2) return false;
    const size_t w = static_cast<size_t>(width);
    const size_t cw = w / 2;
    // Each output row reads the input row counted from the bottom, and writes its pixels from
    // the right: the conversion and the mirror in one pass.
    for (int r = 0; r < height; ++r) {
        const uint8_t* in = bgr + static_cast<size_t>(height - 1 - r) * w * 3;
        uint8_t* yRow = y + static_cast<size_t>(r) * w + (w - 1);
        for (size_t c = 0; c < w; ++c, in += 3) {
            yRow[-static_cast<ptrdiff_t>(c)] =
                static_cast<uint8_t>(Rgb24PixelToYuv(in[0], in[1], in[2]).y);
        }
        in = bgr + static_cast<size_t>(height - 1 - r) * w * 3;
        if (r % 2 == 0) {
            uint8_t* vRow = v + static_cast<size_t>(r / 2) * cw + (cw - 1);
            for (size_t k = 0; k < cw; ++k, in += 6) {
                vRow[-static_cast<ptrdiff_t>(k)] =
                    static_cast<uint8_t>(Rgb24PixelToYuv(in[0], in[1], in[2]).v);
            }
        } else {
            uint8_t* uRow = u + static_cast<size_t>(r / 2) * cw + (cw - 1);
            for (size_t k = 0; k < cw; ++k, in += 6) {
                uRow[-static_cast<ptrdiff_t>(k)] =
                    static_cast<uint8_t>(Rgb24PixelToYuv(in[0], in[1], in[2]).u);
            }
        }
    }
    return true;
}
