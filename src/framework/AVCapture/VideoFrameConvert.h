// The camera's own RGB24 to I420 conversion: fixed-point BT.601 (studio range), chroma taken
// from the even columns (V on even rows, U on odd rows), and the picture mirrored left to right
// as a front camera is shown. Pure: pixels in, planes out.
#pragma once

#include <cstdint>
#include <vector>

struct Yuv {
    int y, u, v;
};

// The luma and the two chroma values the conversion gives one pixel.
inline Yuv Rgb24PixelToYuv(int b, int g, int r) {
    return Yuv{((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128,
               ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128};
}

// A bottom-up image of B, G, R bytes (rows of width x 3 bytes, no padding) to top-down,
// mirrored I420 planes: y of width x height, u and v of (width / 2) x (height / 2). Sizes must
// be positive and even; false otherwise (nothing written).
bool CameraRgb24ToMirroredI420(const uint8_t* bgr, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v);

// The ways the conversion can run, all with the same result: the scalar reference, SSE2 (16
// pixels a step on B, G, R rows split out first) and AVX2 (32 pixels a step, split by byte
// shuffles in registers).
enum class CameraConvertPath { kScalar, kSse2, kAvx2 };

// The paths this processor runs, the fastest last; the plain call uses that one.
std::vector<CameraConvertPath> CameraConvertPaths();

// The same on the given path; false also for a path this processor cannot run.
bool CameraRgb24ToMirroredI420(const uint8_t* bgr, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v,
                               CameraConvertPath path);
