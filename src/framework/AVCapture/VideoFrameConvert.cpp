#include "framework/AVCapture/VideoFrameConvert.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KIV_X86 1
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

// One output row from the input row `in`, pixel by pixel: the reference the vector paths match.
void ScalarRow(const uint8_t* in, int from, int width, bool vRow, uint8_t* yRow, uint8_t* cRow) {
    const int cw = width / 2;
    for (int c = from; c < width; ++c) {
        const uint8_t* p = in + static_cast<size_t>(c) * 3;
        const Yuv yuv = Rgb24PixelToYuv(p[0], p[1], p[2]);
        yRow[width - 1 - c] = static_cast<uint8_t>(yuv.y);
        if (c % 2 == 0) cRow[cw - 1 - c / 2] = static_cast<uint8_t>(vRow ? yuv.v : yuv.u);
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

#if defined(KIV_X86)

// Byte shuffles that gather component k (0 B, 1 G, 2 R) of 16 pixels from the three 16-byte
// thirds of their 48 bytes; 0x80 leaves a zero to be filled from another third.
struct SplitMasks {
    alignas(16) uint8_t m[3][3][16];  // [component][third][pixel]
    constexpr SplitMasks() : m{} {
        for (int k = 0; k < 3; ++k)
            for (int third = 0; third < 3; ++third)
                for (int i = 0; i < 16; ++i) {
                    const int at = 3 * i + k - 16 * third;
                    m[k][third][i] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0x80;
                }
    }
};
constexpr SplitMasks kSplit;

__attribute__((target("avx2"))) inline __m256i Mask(int k, int third) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSplit.m[k][third])));
}

// 16 bytes at p in the low lane and the 16 bytes 48 further (16 pixels on) in the high one.
__attribute__((target("avx2"))) inline __m256i Thirds(const uint8_t* p) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), 1);
}

// (cr R + cg G + cb B + 128) >> 8 in 16-bit lanes, exact as in Weighted above.
template <bool Signed>
__attribute__((target("avx2"))) inline __m256i Weighted256(__m256i b, __m256i g, __m256i r, short cb, short cg,
                                                           short cr) {
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(cr)), _mm256_mullo_epi16(g, _mm256_set1_epi16(cg))),
        _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(cb)), _mm256_set1_epi16(128)));
    return Signed ? _mm256_srai_epi16(sum, 8) : _mm256_srli_epi16(sum, 8);
}

// One output row, 32 pixels a step: the B, G and R bytes are split out of the interleaved input
// by byte shuffles (pixels 0-15 in the low lane, 16-31 in the high one), luma and chroma are
// computed from them and written reversed. Returns the first column it left to the scalar code.
__attribute__((target("avx2"))) int Avx2Row(const uint8_t* in, int width, bool vRow, uint8_t* yRow, uint8_t* cRow) {
    const __m256i mb0 = Mask(0, 0), mb1 = Mask(0, 1), mb2 = Mask(0, 2);
    const __m256i mg0 = Mask(1, 0), mg1 = Mask(1, 1), mg2 = Mask(1, 2);
    const __m256i mr0 = Mask(2, 0), mr1 = Mask(2, 1), mr2 = Mask(2, 2);
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                             10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i even = _mm256_set1_epi16(0x00FF);
    const __m256i sixteen = _mm256_set1_epi16(16);
    const __m256i offset = _mm256_set1_epi16(128);
    int c = 0;
    for (; c + 32 <= width; c += 32) {
        const uint8_t* p = in + static_cast<size_t>(c) * 3;
        const __m256i t0 = Thirds(p), t1 = Thirds(p + 16), t2 = Thirds(p + 32);
        const __m256i vb = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(t0, mb0), _mm256_shuffle_epi8(t1, mb1)),
                                           _mm256_shuffle_epi8(t2, mb2));
        const __m256i vg = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(t0, mg0), _mm256_shuffle_epi8(t1, mg1)),
                                           _mm256_shuffle_epi8(t2, mg2));
        const __m256i vr = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(t0, mr0), _mm256_shuffle_epi8(t1, mr1)),
                                           _mm256_shuffle_epi8(t2, mr2));

        const __m256i lo = _mm256_add_epi16(Weighted256<false>(_mm256_unpacklo_epi8(vb, zero),
                                                               _mm256_unpacklo_epi8(vg, zero),
                                                               _mm256_unpacklo_epi8(vr, zero), 25, 129, 66),
                                            sixteen);
        const __m256i hi = _mm256_add_epi16(Weighted256<false>(_mm256_unpackhi_epi8(vb, zero),
                                                               _mm256_unpackhi_epi8(vg, zero),
                                                               _mm256_unpackhi_epi8(vr, zero), 25, 129, 66),
                                            sixteen);
        // Lane by lane the pack keeps pixel order; reversing each lane and swapping the lanes
        // mirrors all 32.
        const __m256i luma = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), reverse), 0x4E);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(yRow + (width - c - 32)), luma);

        const __m256i eb = _mm256_and_si256(vb, even), eg = _mm256_and_si256(vg, even), er = _mm256_and_si256(vr, even);
        const __m256i chroma = vRow ? Weighted256<true>(eb, eg, er, -18, -94, 112)
                                    : Weighted256<true>(eb, eg, er, 112, -74, -38);
        // Eight samples at the bottom of each lane: gather the two halves, then reverse them.
        const __m256i packed = _mm256_packus_epi16(_mm256_add_epi16(chroma, offset), zero);
        const __m128i samples = _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cRow + (width - c - 32) / 2),
                         _mm_shuffle_epi8(samples, _mm256_castsi256_si128(reverse)));
    }
    return c;
}

#endif

// Rows split into B, G and R chunks by libyuv, then 16 pixels a step.
bool Sse2Convert(const uint8_t* bgr, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v) {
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

bool Sizes(const uint8_t* bgr, int width, int height, const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    return bgr && y && u && v && width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0;
}

bool Avx2Available() {
#if defined(KIV_X86)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

}  // namespace

std::vector<CameraConvertPath> CameraConvertPaths() {
    std::vector<CameraConvertPath> paths{CameraConvertPath::kScalar};
#if defined(__SSE2__)
    paths.push_back(CameraConvertPath::kSse2);
#endif
    if (Avx2Available()) paths.push_back(CameraConvertPath::kAvx2);
    return paths;
}

bool CameraRgb24ToMirroredI420(const uint8_t* bgr, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v) {
    static const CameraConvertPath fastest = CameraConvertPaths().back();
    return CameraRgb24ToMirroredI420(bgr, width, height, y, u, v, fastest);
}

bool CameraRgb24ToMirroredI420(const uint8_t* bgr, int width, int height, uint8_t* y, uint8_t* u, uint8_t* v,
                               CameraConvertPath path) {
    if (!Sizes(bgr, width, height, y, u, v)) return false;
    const std::vector<CameraConvertPath> paths = CameraConvertPaths();
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) return false;
    const size_t w = static_cast<size_t>(width);
    const size_t cw = w / 2;
    if (path != CameraConvertPath::kSse2) {
        // Each output row reads the input row counted from the bottom and writes its pixels from
        // the right: the conversion and the mirror in one pass.
        for (int row = 0; row < height; ++row) {
            const uint8_t* in = bgr + static_cast<size_t>(height - 1 - row) * w * 3;
            uint8_t* yRow = y + static_cast<size_t>(row) * w;
            const bool vRow = row % 2 == 0;
            uint8_t* cRow = (vRow ? v : u) + static_cast<size_t>(row / 2) * cw;
            int done = 0;
#if defined(KIV_X86)
            if (path == CameraConvertPath::kAvx2) done = Avx2Row(in, width, vRow, yRow, cRow);
#endif
            ScalarRow(in, done, width, vRow, yRow, cRow);
        }
        return true;
    }
    return Sse2Convert(bgr, width, height, y, u, v);
}
