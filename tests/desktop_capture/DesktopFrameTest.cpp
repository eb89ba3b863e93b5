/*
 * Checks the pixel storage of desktop frames: copying a block between frames, sharing one picture
 * among several frame objects, and the queue that keeps two frames in turn. A picture lives as
 * long as any frame that shares it, while the updated region belongs to each copy. The queue owns
 * its slots and hands out raw pointers, which must not be used after a reset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "desktop_capture/CaptureFrameQueue.h"
#include "desktop_capture/DesktopFrame.h"
#include "desktop_capture/SharedDesktopFrame.h"

using namespace webrtc;

namespace {
// Moving by one pixel changes each byte by 4 and moving by one row by 7, so a copy that is off by
// one place shows. Rows are addressed through the stride.
void Fill(DesktopFrame& frame, uint8_t seed) {
    for (int y = 0; y < frame.size().height(); ++y)
        for (int x = 0; x < frame.size().width() * 4; ++x)
            frame.data()[y * frame.stride() + x] = static_cast<uint8_t>(seed + y * 7 + x);
}
}  // namespace

TEST(DesktopFrameTest, CopyPixelsPlacesTheSourceRowsAtTheRectangle) {
    BasicDesktopFrame src(DesktopSize(8, 6));
    BasicDesktopFrame dst(DesktopSize(10, 10));
    EXPECT_EQ(dst.stride(), 40);
    Fill(src, 1);
    // Known zeros let the loop below prove that nothing outside the rectangle was written.
    std::memset(dst.data(), 0, static_cast<std::size_t>(dst.stride()) * 10);

    // The 3 × 2 block of the source at (4, 1) goes to (6, 7) of the destination.
    dst.CopyPixelsFrom(src, DesktopPoint(4, 1), DesktopRect::MakeXYWH(6, 7, 3, 2));
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) {
            const bool inside = x >= 6 && x < 9 && y >= 7 && y < 9;
            const uint8_t* got = dst.GetFrameDataAtPos(DesktopPoint(x, y));
            if (inside) {
                // Target minus source origin is (6 - 4, 7 - 1) = (2, 6), so pixel (8, 8) must come
                // from (6, 2).
                EXPECT_EQ(0, std::memcmp(got, src.GetFrameDataAtPos(DesktopPoint(x - 2, y - 6)), 4)) << x << "," << y;
            } else {
                const uint8_t zero[4] = {};
                EXPECT_EQ(0, std::memcmp(got, zero, 4)) << x << "," << y;
            }
        }
    }
}

TEST(DesktopFrameTest, ASharedCopyKeepsThePictureAfterTheQueueLetsGo) {
    CaptureFrameQueue queue;
    queue.ReplaceCurrentFrame(std::make_unique<BasicDesktopFrame>(DesktopSize(4, 4)));
    SharedDesktopFrame* slot = queue.current_frame();
    Fill(*slot, 9);
    slot->mutable_updated_region()->AddRect(DesktopRect::MakeWH(2, 2));
    slot->set_capture_time_ms(17);
    slot->set_dpi(DesktopPoint(96, 96));

    std::unique_ptr<SharedDesktopFrame> copy = slot->Share();
    EXPECT_TRUE(copy->IsShared());
    EXPECT_EQ(copy->data(), slot->data());
    EXPECT_EQ(copy->GetUnderlyingFrame(), slot->GetUnderlyingFrame());
    EXPECT_EQ(copy->capture_time_ms(), 17);
    EXPECT_TRUE(copy->dpi().equals(DesktopPoint(96, 96)));
    EXPECT_TRUE(copy->updated_region().Equals(slot->updated_region()));
    copy->mutable_updated_region()->Clear();  // each copy's region is its own
    EXPECT_FALSE(slot->updated_region().is_empty());

    // The 64 bytes are saved first because the slot pointer is dead after the reset and the copy
    // alone is left to compare.
    std::vector<uint8_t> expected(copy->data(), copy->data() + 4 * 4 * 4);
    queue.Reset();  // the slot goes; ASan reports a use after free if the picture went with it
    // The copy is now the only holder of the picture.
    EXPECT_FALSE(copy->IsShared());
    EXPECT_EQ(0, std::memcmp(copy->data(), expected.data(), expected.size()));
}

TEST(DesktopFrameTest, TheQueueAlternatesBetweenItsTwoSlots) {
    CaptureFrameQueue queue;
    EXPECT_EQ(queue.current_frame(), nullptr);
    queue.ReplaceCurrentFrame(std::make_unique<BasicDesktopFrame>(DesktopSize(2, 2)));
    SharedDesktopFrame* first = queue.current_frame();
    queue.MoveToNextFrame();
    EXPECT_EQ(queue.previous_frame(), first);
    // A slot that was never filled gives null, so a caller must check it and put a frame in before
    // drawing.
    EXPECT_EQ(queue.current_frame(), nullptr);
    queue.ReplaceCurrentFrame(std::make_unique<BasicDesktopFrame>(DesktopSize(2, 2)));
    SharedDesktopFrame* second = queue.current_frame();
    queue.MoveToNextFrame();
    // Moving on does not drop the stored frames, which lets a capturer reuse them.
    EXPECT_EQ(queue.current_frame(), first);  // twice returns to the same slot
    EXPECT_EQ(queue.previous_frame(), second);
}
