/*
 * Checks how two pictures are compared in blocks of 32 × 32 pixels and how changed areas are
 * collected until someone takes them. The differ is tested from three sides: a table of chosen
 * changes with exact rectangles, single-block comparisons against a plain byte loop, and random
 * changes against a block map the test keeps itself. The tracker is tested apart from the differ,
 * with regions built by hand. Pictures are packed at 4 bytes per pixel, so the stride passed to
 * the differ is the width times 4.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "desktop_capture/BlockDiffer.h"
#include "desktop_capture/InvalidRegionTracker.h"

using namespace webrtc;

namespace {

struct Picture {
    int width, height;
    std::vector<uint8_t> bytes;
    // The width is widened before multiplying, so the byte count is not computed in int. Two
    // pictures built with the same value are identical, which the tests use as the unchanged
    // state.
    Picture(int w, int h, uint8_t value = 0x40) : width(w), height(h), bytes(static_cast<std::size_t>(w) * h * 4, value) {}
    uint8_t* At(int x, int y) { return bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
};

// Gives rectangles as "left,top,right,bottom" in iteration order, so a comparison checks the order
// as well and a failure prints readable text.
std::vector<std::string> Rects(const DesktopRegion& region) {
    std::vector<std::string> out;
    for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance()) {
        const DesktopRect& r = it.rect();
        out.push_back(std::to_string(r.left()) + "," + std::to_string(r.top()) + "," + std::to_string(r.right()) +
                      "," + std::to_string(r.bottom()));
    }
    return out;
}

struct Change {
    int x, y;
};

}  // namespace

// A change marks its whole block, cut off at the picture's edge. Pixel (33, 1) lies in block
// column 1, row 0, hence 32,0,64,32; pixel (99, 69) lies in the block from (96, 64), which ends at
// 100,70 instead of 128,96.
TEST(BlockDifferTest, DirtyRegionTable) {
    struct Case {
        const char* name;
        int width, height;
        std::vector<Change> changes;  // one byte changed per pixel listed; empty + all = full change
        bool all;
        std::vector<std::string> rects;
    } cases[] = {
        {"identical frames", 100, 100, {}, false, {}},
        {"one pixel", 100, 100, {{33, 1}}, false, {"32,0,64,32"}},
        {"bottom-right corner", 100, 70, {{99, 69}}, false, {"96,64,100,70"}},
        {"partial row", 100, 70, {{40, 65}}, false, {"32,64,64,70"}},
        {"partial column", 100, 70, {{97, 3}}, false, {"96,0,100,32"}},
        {"whole 64 × 64 frame", 64, 64, {}, true, {"0,0,64,64"}},
        {"L shape", 96, 64, {{0, 0}, {32, 0}, {64, 0}, {0, 32}}, false, {"0,0,96,32", "0,32,32,64"}},
        // The region holds both runs; it reads back as its bands: the top block, then the full row below.
        {"run then a wider run below", 96, 64, {{0, 0}, {0, 32}, {32, 32}}, false, {"0,0,32,32", "0,32,64,64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture previous(c.width, c.height), current(c.width, c.height);
        // 0x41 against the default 0x40 makes every byte differ, so all four blocks are dirty and
        // must merge into one rectangle.
        if (c.all) current = Picture(c.width, c.height, 0x41);
        // Flipping one bit of one byte is the smallest possible change; 0x40 becomes 0xC0.
        for (const Change& ch : c.changes) current.At(ch.x, ch.y)[2] ^= 0x80;
        BlockDiffer differ(c.width, c.height, 4, c.width * 4);
        DesktopRegion region;
        region.AddRect(DesktopRect::MakeWH(1, 1));  // stale content is replaced
        differ.CalcDirtyRegion(previous.bytes.data(), current.bytes.data(), &region);
        EXPECT_EQ(Rects(region), c.rects);
    }
}

TEST(BlockDifferTest, SimdAndPlainComparisonsAgreeWithAByteCompare) {
    std::mt19937 rng(77);
    constexpr int kStride = 40 * 4;  // a block inside a wider picture
    // The block is 32 pixels, or 128 bytes, wide, while a row is 160 bytes, so a comparison that
    // ignores the stride or reads too far along a row meets foreign bytes.
    std::vector<uint8_t> a(kStride * 32), b;
    for (auto& v : a) v = static_cast<uint8_t>(rng());
    for (int round = 0; round < 2000; ++round) {
        b = a;
        const int flips = round % 3;  // 0: equal, else one or two bytes anywhere in the block
        for (int i = 0; i < flips; ++i) {
            const int row = static_cast<int>(rng() % 32), col = static_cast<int>(rng() % 128);
            // The XOR value lies in 1 to 255 and never is 0, so each flip really changes its byte.
            b[row * kStride + col] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        // Bytes outside the block (right of column 128) never count.
        b[5 * kStride + 130] ^= 0xFF;
        // The answer is worked out from the bytes and not from the number of flips, because two
        // flips can hit the same byte and cancel out.
        bool expected = false;
        for (int row = 0; row < 32; ++row)
            for (int col = 0; col < 128; ++col) expected |= a[row * kStride + col] != b[row * kStride + col];
        ASSERT_EQ(BlockDiffer::BlockDifferenceC(a.data(), b.data(), kStride), expected) << round;
        ASSERT_EQ(BlockDiffer::BlockDifferenceSSE2(a.data(), b.data(), kStride), expected) << round;
        ASSERT_EQ(BlockDiffer::BlockDifference(a.data(), b.data(), kStride), expected) << round;
    }
}

TEST(BlockDifferTest, RandomChangesAreCoveredByTheRegionAndNothingElseIs) {
    std::mt19937 rng(5);
    const int w = 150, h = 97;
    for (int round = 0; round < 50; ++round) {
        Picture previous(w, h), current(w, h);
        const int n = static_cast<int>(rng() % 12);
        // Rounding up gives 5 columns for 150 pixels and 4 rows for 97. The last column is only 22
        // pixels wide and the last row 1 pixel high, so partial blocks are covered too.
        std::vector<bool> dirtyBlock(((w + 31) / 32) * ((h + 31) / 32), false);
        for (int i = 0; i < n; ++i) {
            const int x = static_cast<int>(rng() % w), y = static_cast<int>(rng() % h);
            current.At(x, y)[0] ^= 1;
            dirtyBlock[(y / 32) * ((w + 31) / 32) + x / 32] = true;
        }
        BlockDiffer differ(w, h, 4, w * 4);
        DesktopRegion region;
        differ.CalcDirtyRegion(previous.bytes.data(), current.bytes.data(), &region);
        // Every block is inside the region exactly when it changed.
        for (int by = 0; by * 32 < h; ++by) {
            for (int bx = 0; bx * 32 < w; ++bx) {
                DesktopRegion block;
                // One pixel is enough to probe a block, since blocks are marked whole. The
                // top-left one is used because it lies inside the picture even for a partial
                // block.
                block.AddRect(DesktopRect::MakeXYWH(bx * 32, by * 32, 1, 1));
                block.IntersectWith(region);
                ASSERT_EQ(!block.is_empty(), dirtyBlock[by * ((w + 31) / 32) + bx]) << round << " " << bx << "," << by;
            }
        }
        // The last column would end at 160 if it were not cut to the width of 150, and this strip
        // to the right of the picture would catch it.
        DesktopRegion outside(region);
        outside.IntersectWith(DesktopRect::MakeLTRB(w, 0, w + 100, h + 100));
        EXPECT_TRUE(outside.is_empty());
    }
}

TEST(InvalidRegionTrackerTest, TakeHandsOverEverythingAccumulatedAndEmptiesTheTracker) {
    InvalidRegionTracker tracker;
    DesktopRegion changed;
    changed.AddRect(DesktopRect::MakeLTRB(0, 0, 32, 32));
    tracker.InvalidateRegion(changed);
    tracker.InvalidateScreen(DesktopSize(10, 50));
    DesktopRegion taken;
    taken.AddRect(DesktopRect::MakeLTRB(500, 500, 501, 501));  // cleared first
    tracker.TakeInvalidRegion(&taken);
    // The screen adds 0,0,10,50, whose upper 32 rows are already covered, so only the part from 32
    // to 50 shows up as a second rectangle.
    EXPECT_EQ(Rects(taken), (std::vector<std::string>{"0,0,32,32", "0,32,10,50"}));
    // The target still holds the first result, so an empty answer shows both that the tracker was
    // emptied and that the target is cleared.
    tracker.TakeInvalidRegion(&taken);
    EXPECT_TRUE(taken.is_empty());

    tracker.InvalidateScreen(DesktopSize(4, 4));
    tracker.ClearInvalidRegion();
    tracker.TakeInvalidRegion(&taken);
    EXPECT_TRUE(taken.is_empty());
}
