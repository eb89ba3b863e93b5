/*
 * Finds what changed between two pictures in two passes over a shared grid of flags, diff_info_.
 * MarkDirtyBlocks sets one flag per block, using the fast fixed-size comparison for full blocks
 * and PartialBlockDifference for the cut-off ones at the right and bottom edges. MergeBlocks then
 * consumes the flags, clearing each as it joins a rectangle, so the grid is only meaningful
 * between the two passes. Both passes write to it, so one differ must not serve two threads at
 * once.
 */
#include "desktop_capture/BlockDiffer.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace webrtc {

namespace {
constexpr int kBytesPerPixel = 4;
// 32 pixels of 4 bytes are 128 bytes. The full-block comparisons read this many per row whatever
// bytes_per_pixel_ says, so pictures need 4-byte pixels.
constexpr int kBlockRowBytes = BlockDiffer::kBlockSize * kBytesPerPixel;

using BlockCompare = bool (*)(const uint8_t*, const uint8_t*, int);

BlockCompare ChooseBlockCompare() {
#if defined(__SSE2__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) return &BlockDiffer::BlockDifferenceSSE2;
#endif
    return &BlockDiffer::BlockDifferenceC;
}
}  // namespace

bool BlockDiffer::BlockDifferenceC(const uint8_t* image1, const uint8_t* image2, int stride) {
    for (int y = 0; y < kBlockSize; ++y) {
        if (std::memcmp(image1, image2, kBlockRowBytes) != 0) return true;
        image1 += stride;
        image2 += stride;
    }
    return false;
}

bool BlockDiffer::BlockDifferenceSSE2(const uint8_t* image1, const uint8_t* image2, int stride) {
#if defined(__SSE2__)
    for (int y = 0; y < kBlockSize; ++y) {
        __m128i sum = _mm_setzero_si128();
        for (int group = 0; group < kBlockRowBytes / 16; ++group) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image1) + group);
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image2) + group);
            // Each half gains at most 8 * 255 = 2040 per group, so the 8 groups of a row reach
            // 16320 at most. That fits in 16 bits, and a difference can't wrap back to zero.
            sum = _mm_adds_epu16(sum, _mm_sad_epu8(a, b));
        }
        // The two 64-bit halves each hold a sum; any non-zero lane means a byte differs.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(sum, _mm_setzero_si128())) != 0xFFFF) return true;
        image1 += stride;
        image2 += stride;
    }
    return false;
#else
    return BlockDifferenceC(image1, image2, stride);
#endif
}

bool BlockDiffer::BlockDifference(const uint8_t* image1, const uint8_t* image2, int stride) {
    // The processor is asked once, on the first call; initialising a function-local static is
    // thread-safe.
    static const BlockCompare compare = ChooseBlockCompare();
    return compare(image1, image2, stride);
}

BlockDiffer::BlockDiffer(int width, int height, int bytes_per_pixel, int bytes_per_row)
    : width_(width),
      height_(height),
      bytes_per_pixel_(bytes_per_pixel),
      bytes_per_row_(bytes_per_row),
      diff_info_width_((width + kBlockSize - 1) / kBlockSize + 1),
      diff_info_height_((height + kBlockSize - 1) / kBlockSize + 1),
      diff_info_size_(diff_info_width_ * diff_info_height_) {
    // The size is known only here: diff_info_ is declared before diff_info_size_ and so is
    // constructed first. For 1920 x 1080 the grid is 60 + 1 columns by 34 + 1 rows, 2135 flags.
    diff_info_.assign(static_cast<std::size_t>(diff_info_size_), 0);
}

void BlockDiffer::CalcDirtyRegion(const uint8_t* previous, const uint8_t* current, DesktopRegion* region) {
    MarkDirtyBlocks(previous, current);
    MergeBlocks(region);
}

bool BlockDiffer::PartialBlockDifference(const uint8_t* previous, const uint8_t* current, int width,
                                         int height) const {
    // Only the picture's own bytes are compared, so padding at the end of a row can't mark a
    // block.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bytes_per_pixel_;
    for (int y = 0; y < height; ++y) {
        if (std::memcmp(previous, current, rowBytes) != 0) return true;
        previous += bytes_per_row_;
        current += bytes_per_row_;
    }
    return false;
}

void BlockDiffer::MarkDirtyBlocks(const uint8_t* previous, const uint8_t* current) {
    // Rewriting the real blocks would not need this, but it also keeps the extra column and row at
    // zero, which MergeBlocks relies on to stop.
    std::fill(diff_info_.begin(), diff_info_.end(), 0);

    const int fullColumns = width_ / kBlockSize;
    const int fullRows = height_ / kBlockSize;
    const int partialWidth = width_ % kBlockSize;
    // With a height of 1080 there are 33 full rows (1056 lines) and a partial one of 24 lines,
    // which becomes block row 33.
    const int partialHeight = height_ % kBlockSize;
    const std::ptrdiff_t blockRowStride = static_cast<std::ptrdiff_t>(bytes_per_row_) * kBlockSize;
    const std::ptrdiff_t blockStride = static_cast<std::ptrdiff_t>(bytes_per_pixel_) * kBlockSize;

    for (int y = 0; y < fullRows; ++y) {
        const uint8_t* prevBlock = previous + y * blockRowStride;
        const uint8_t* currBlock = current + y * blockRowStride;
        for (int x = 0; x < fullColumns; ++x) {
            Block(x, y) = BlockDifference(prevBlock, currBlock, bytes_per_row_);
            prevBlock += blockStride;
            currBlock += blockStride;
        }
        // The inner loop has left both pointers just past the last full block, which is where the
        // narrow one starts.
        if (partialWidth) Block(fullColumns, y) = PartialBlockDifference(prevBlock, currBlock, partialWidth, kBlockSize);
    }

    if (partialHeight) {
        const uint8_t* prevBlock = previous + fullRows * blockRowStride;
        const uint8_t* currBlock = current + fullRows * blockRowStride;
        for (int x = 0; x < fullColumns; ++x) {
            Block(x, fullRows) = PartialBlockDifference(prevBlock, currBlock, kBlockSize, partialHeight);
            prevBlock += blockStride;
            currBlock += blockStride;
        }
        if (partialWidth)
            Block(fullColumns, fullRows) = PartialBlockDifference(prevBlock, currBlock, partialWidth, partialHeight);
    }
}

// Grows each rectangle greedily, first right, then down at that fixed width. If blocks 1 and 2 are
// dirty in row 0 and blocks 1 to 3 in row 1, the first rectangle is 64 x 64 at (32, 0) and block 3
// of row 1 gets its own at (96, 32).
void BlockDiffer::MergeBlocks(DesktopRegion* region) {
    region->Clear();
    for (int y = 0; y < diff_info_height_; ++y) {
        for (int x = 0; x < diff_info_width_; ++x) {
            if (!Block(x, y)) continue;

            // The run of dirty blocks to the right...
            Block(x, y) = 0;
            int width = 1;
            while (Block(x + width, y)) {
                Block(x + width, y) = 0;
                ++width;
            }
            // ...then every row below whose same columns are all dirty.
            int height = 1;
            for (int below = y + 1; below < diff_info_height_; ++below) {
                bool allDirty = true;
                for (int i = 0; i < width && allDirty; ++i) allDirty = Block(x + i, below) != 0;
                if (!allDirty) break;
                // Flags are cleared only once the whole stretch proved dirty; a row that fails
                // keeps its flags and is picked up when the scan reaches it.
                for (int i = 0; i < width; ++i) Block(x + i, below) = 0;
                ++height;
            }

            const int left = x * kBlockSize;
            const int top = y * kBlockSize;
            int rectWidth = width * kBlockSize;
            int rectHeight = height * kBlockSize;
            if (left + rectWidth > width_) rectWidth = width_ - left;
            // Edge blocks may reach past the picture: at height 1080, block row 33 starts at 1056
            // and is cut from 32 lines to 24.
            if (top + rectHeight > height_) rectHeight = height_ - top;
            region->AddRect(DesktopRect::MakeXYWH(left, top, rectWidth, rectHeight));
        }
    }
}

}  // namespace webrtc
