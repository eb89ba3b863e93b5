#include "framework/AVCapture/VideoFrameConvert.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Pixels split into B, G and R rows at a time (a multiple of 16, so chroma stays aligned).
constexpr int kChunk = 256;

// One row's pixels [from, to) of planar B, G, R (index 0 = pixel `first`), written mirrored.
void ScalarLuma(const uint8_t* b, const uint8_t* g, const uint8_t* r, int from, int to, int first, int width,
                uint8_t* yRow) {
    for (int c = from; c < to; ++c) {
        const int i = c - first;
        yRow[width - 1 - c] = static_cast<uint8_t>(Rgb24PixelToYuv(b[i], g[i], r[i]).y);
    }
}

// Chroma of the even pixels in [from, to): V on even rows, U on odd rows.
void ScalarChroma(const uint8_t* b, const uint8_t* g, const uint8_t* r, int from, int to, int first, int width,
                  bool vRow, uint8_t* cRow) {
    const int cw = width / 2;
    for (int c = from; c < to; c += 2) {
        const int i = c - first;
        const Yuv p = Rgb24PixelToYuv(b[i], g[i], r[i]);
        cRow[cw - 1 - c / 2] = static_cast<uint8_t>(vRow ? p.v : p.u);
    }
}

#if defined(__SSE2__)

// The 16 bytes in reverse order.
inline __m128i Reverse16(__m128i x) {
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    x = _mm_shufflelo_epi16(x, 0x1B);
    x = _mm_shufflehi_epi16(x, 0x1B);
    return _mm_shuffle_epi32(x, 0x4E);
}

// (cr R + cg G + cb B + 128) >> 8 in 16-bit lanes. The exact sum stays within 16 bits (signed
// for chroma, unsigned for luma), so the lane arithmetic gives the rule's value exactly.
template <bool Signed>
inline __m128i Weighted(__m128i b, __m128i g, __m128i r, short cb, short cg, short cr) {
    const __m128i sum = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)), _mm_mullo_epi16(g, _mm_set1_epi16(cg))),
        _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(cb)), _mm_set1_epi16(128)));
    return Signed ? _mm_srai_epi16(sum, 8) : _mm_srli_epi16(sum, 8);
}

// 16 pixels at i of the planar rows: their luma, mirrored, into yOut[0..16).
inline void Luma16(const uint8_t* b, const uint8_t* g, const uint8_t* r, uint8_t* yOut) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g));
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    const __m128i sixteen = _mm_set1_epi16(16);
    const __m128i lo = _mm_add_epi16(Weighted<false>(_mm_unpacklo_epi8(vb, zero), _mm_unpacklo_epi8(vg, zero),
                                                     _mm_unpacklo_epi8(vr, zero), 25, 129, 66),
                                     sixteen);
    const __m128i hi = _mm_add_epi16(Weighted<false>(_mm_unpackhi_epi8(vb, zero), _mm_unpackhi_epi8(vg, zero),
                                                     _mm_unpackhi_epi8(vr, zero), 25, 129, 66),
                                     sixteen);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(yOut), Reverse16(_mm_packus_epi16(lo, hi)));
}

// The 8 even pixels of 16: their V (or U), mirrored, into cOut[0..8).
inline void Chroma8(const uint8_t* b, const uint8_t* g, const uint8_t* r, bool vRow, uint8_t* cOut) {
    const __m128i even = _mm_set1_epi16(0x00FF);
    const __m128i vb = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), even);
    const __m128i vg = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)), even);
    const __m128i vr = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)), even);
    const __m128i c = vRow ? Weighted<true>(vb, vg, vr, -18, -94, 112) : Weighted<true>(vb, vg, vr, 112, -74, -38);
    const __m128i bytes = _mm_packus_epi16(_mm_add_epi16(c, _mm_set1_epi16(128)), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cOut), _mm_srli_si128(Reverse16(bytes), 8));
}

#endif

}  // namespace

bool CameraRgb24ToMirroredI420(const uint8_t* bgr, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v) {
    if (!bgr || !y || !u || !v || width <= 0 || height <= 0 || width % 2 || height % 2) return false;
    const size_t w = static_cast<size_t>(width);
    const size_t cw = w / 2;
    uint8_t b[kChunk], g[kChunk], r[kChunk];
    // Each output row reads the input row counted from the bottom and writes its pixels from
    // the right: the conversion and the mirror in one pass. A chunk of the row is split into B,
    // G and R rows first (by libyuv) so that the arithmetic runs on whole vectors.
    for (int row = 0; row < height; ++row) {
        const uint8_t* in = bgr + static_cast<size_t>(height - 1 - row) * w * 3;
        uint8_t* yRow = y + static_cast<size_t>(row) * w;
        const bool vRow = row % 2 == 0;
        uint8_t* cRow = (vRow ? v : u) + static_cast<size_t>(row / 2) * cw;
        for (int first = 0; first < width; first += kChunk) {
            const int n = std::min(kChunk, width - first);
            // libyuv names the planes by the byte order R, G, B; ours is B, G, R.
            libyuv::SplitRGBPlane(in + static_cast<size_t>(first) * 3, n * 3, b, n, g, n, r, n, n, 1);
            int c = first;
#if defined(__SSE2__)
            for (; c + 16 <= first + n; c += 16) {
                const int i = c - first;
                Luma16(b + i, g + i, r + i, yRow + (width - c - 16));
                Chroma8(b + i, g + i, r + i, vRow, cRow + (width - c - 16) / 2);
            }
#endif
            ScalarLuma(b, g, r, c, first + n, first, width, yRow);
            ScalarChroma(b, g, r, c, first + n, first, width, vRow, cRow);
        }
    }
    return true;
}
