// Compares two captured pictures in blocks of 32 × 32 pixels and turns the blocks that differ
// into as few rectangles as it can.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop_capture/DesktopRegion.h"

namespace webrtc {

class BlockDiffer {
public:
    static constexpr int kBlockSize = 32;

    BlockDiffer(int width, int height, int bytes_per_pixel, int bytes_per_row);
    BlockDiffer(const BlockDiffer&) = delete;
    BlockDiffer& operator=(const BlockDiffer&) = delete;

    // `region` becomes the changed part of `current` against `previous` (both width × height
    // pictures with this differ's stride).
    void CalcDirtyRegion(const uint8_t* previous, const uint8_t* current, DesktopRegion* region);

    // Whether one full 32 × 32 block differs (4 bytes per pixel). The SSE2 comparison is used
    // where the processor has it, the plain one otherwise; both answer the same.
    static bool BlockDifference(const uint8_t* image1, const uint8_t* image2, int stride);
    static bool BlockDifferenceC(const uint8_t* image1, const uint8_t* image2, int stride);
    static bool BlockDifferenceSSE2(const uint8_t* image1, const uint8_t* image2, int stride);

    int width() const { return width_; }
    int height() const { return height_; }
    int bytes_per_row() const { return bytes_per_row_; }

private:
    void MarkDirtyBlocks(const uint8_t* previous, const uint8_t* current);
    void MergeBlocks(DesktopRegion* region);
    bool PartialBlockDifference(const uint8_t* previous, const uint8_t* current, int width, int height) const;
    uint8_t& Block(int x, int y) { return diff_info_[static_cast<std::size_t>(y) * diff_info_width_ + x]; }

    int width_;
    int height_;
    int bytes_per_pixel_;
    int bytes_per_row_;
    // One byte per block; the extra column and row are never marked and end the merge scans.
    std::vector<uint8_t> diff_info_;
    int diff_info_width_;
    int diff_info_height_;
    int diff_info_size_;
};

}  // namespace webrtc
