#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "desktop_capture/DesktopAndCursorComposer.h"
#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/MouseCursor.h"
#include "desktop_capture/MouseCursorMonitor.h"
#include "desktop_capture/SharedDesktopFrame.h"
#include "platform/Machine.h"
#include "platform/Screen.h"

using namespace webrtc;

namespace {

constexpr uint32_t kShow = 0x00FFFFFF;  // AND mask: the screen shows through
constexpr uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF;

std::vector<uint32_t> Pixels(const CursorImage& c) {
    const DesktopFrame& f = c.image();
    std::vector<uint32_t> out(static_cast<std::size_t>(f.size().width()) * f.size().height());
    std::memcpy(out.data(), f.data(), out.size() * 4);
    return out;
}

}  // namespace

TEST(CursorImageTest, MaskCombinationTable) {
    struct Case {
        const char* name;
        int width, maskHeight;
        std::vector<uint32_t> mask;
        std::vector<uint32_t> color;  // empty: monochrome
        std::vector<uint32_t> expected;
    } cases[] = {
        // Monochrome, 3 × 1: AND row, then XOR row.
        {"transparent, black, white", 3, 2, {kShow, 0, 0, /*xor*/ 0, 0, kShow}, {}, {0, kBlack, kWhite}},
        // An inverting pixel becomes black and its transparent neighbours white.
        {"inverting I-beam", 3, 2, {kShow, kShow, kShow, /*xor*/ 0, kShow, 0}, {}, {kWhite, kBlack, kWhite}},
        // A colour cursor without alpha goes through the mask.
        {"colour without alpha", 2, 1, {kShow, 0}, {0x00000000, 0x00123456}, {0, 0xFF123456}},
        // With alpha: used as it is, premultiplied (0x80 × 0xFF / 255 = 0x80, 0x40 × 0x80 / 255 = 0x20).
        {"colour with alpha", 2, 1, {0, 0}, {0xFFFFFFFF, 0x80404040}, {0xFFFFFFFF, 0x80202020}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = CursorImageFromBits(c.width, c.maskHeight, DesktopPoint(1, 0), c.mask, c.color.empty() ? nullptr : &c.color);
        ASSERT_TRUE(image);
        EXPECT_EQ(Pixels(*image), c.expected);
        EXPECT_TRUE(image->hotspot().equals(DesktopPoint(1, 0)));
    }
    // Sizes that do not fit the bits are refused.
    std::vector<uint32_t> three(3);
    EXPECT_FALSE(CursorImageFromBits(2, 2, DesktopPoint(), three, nullptr));
    EXPECT_FALSE(CursorImageFromBits(3, 1, DesktopPoint(), three, nullptr));  // monochrome needs both halves
}

TEST(CursorImageTest, TheSimulatedArrowIsWhiteWithABlackBorder) {
    kivsim::ResetMachine();
    kivsim::ResetScreen();
    HDC dc = GetDC(nullptr);
    CURSORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetCursorInfo(&info));
    auto arrow = CursorImageFromHandle(dc, info.hCursor);
    ASSERT_TRUE(arrow);
    const uint32_t* p = reinterpret_cast<const uint32_t*>(arrow->image().data());
    const int w = arrow->image().size().width();
    EXPECT_EQ(w, 12);
    EXPECT_EQ(arrow->image().size().height(), 19);
    EXPECT_EQ(p[0], kBlack);          // the tip: border
    EXPECT_EQ(p[5 * w + 2], kWhite);  // inside
    EXPECT_EQ(p[0 * w + 5], 0u);      // beside the arrow: transparent
    ReleaseDC(nullptr, dc);
    EXPECT_EQ(kivsim::LiveGdiObjects(), 0);  // both cursor bitmaps were deleted

    kivsim::InjectFailure("GetDIBits", 0);
    dc = GetDC(nullptr);
    EXPECT_FALSE(CursorImageFromHandle(dc, info.hCursor));
    ReleaseDC(nullptr, dc);
    EXPECT_EQ(kivsim::LiveGdiObjects(), 0);
    kivsim::ClearFailures();
}

namespace {

// A capturer that hands out one frame of a known colour each time.
class SolidCapturer : public DesktopCapturer {
public:
    SolidCapturer(int w, int h, uint32_t color) : frame_(std::make_unique<BasicDesktopFrame>(DesktopSize(w, h))) {
        auto* p = reinterpret_cast<uint32_t*>(frame_->data());
        for (int i = 0; i < w * h; ++i) p[i] = color;
    }
    void Start(Callback* callback) override { callback_ = callback; }
    void Capture(const DesktopRegion&) override {
        if (!shared_) shared_ = SharedDesktopFrame::Wrap(std::move(frame_));
        callback_->OnCaptureCompleted(shared_->Share().release());
    }
    SharedDesktopFrame* kept() { return shared_.get(); }

private:
    Callback* callback_ = nullptr;
    std::unique_ptr<DesktopFrame> frame_;
    std::unique_ptr<SharedDesktopFrame> shared_;
};

// Uses every frame at once and deletes it, as the screen capture element does: deleting a
// composed frame restores the pixels under its cursor.
struct Sink : DesktopCapturer::Callback {
    std::vector<uint32_t> pixels;
    int width = 0;
    int frames = 0;
    SharedMemory* CreateSharedMemory(std::size_t) override { return nullptr; }
    void OnCaptureCompleted(DesktopFrame* f) override {
        std::unique_ptr<DesktopFrame> frame(f);
        if (!frame) return;
        ++frames;
        width = frame->size().width();
        pixels.resize(static_cast<std::size_t>(width) * frame->size().height());
        for (int y = 0; y < frame->size().height(); ++y)
            std::memcpy(&pixels[static_cast<std::size_t>(y) * width], frame->GetFrameDataAtPos(DesktopPoint(0, y)),
                        static_cast<std::size_t>(width) * 4);
    }
    uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

}  // namespace

TEST(CursorComposerTest, DrawsTheCursorWhereItIsInTheRegionAndRestoresThePixels) {
    struct Case {
        const char* name;
        kivsim::CursorState cursor;
        DesktopPoint origin;   // the captured region's top-left on the display
        int blackX, blackY;    // where the arrow's tip must land in the frame (-1: not drawn)
    } cases[] = {
        {"at the region's origin", {true, 10, 10, 1}, DesktopPoint(0, 0), 10, 10},
        {"region with an offset", {true, 110, 60, 1}, DesktopPoint(100, 50), 10, 10},
        {"hidden", {false, 10, 10, 1}, DesktopPoint(0, 0), -1, -1},
        {"outside the display", {true, 5000, 10, 1}, DesktopPoint(0, 0), -1, -1},
        {"half outside the frame", {true, 30, 30, 1}, DesktopPoint(0, 0), 30, 30},
        {"wholly outside the frame", {true, 200, 200, 1}, DesktopPoint(0, 0), -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivsim::ResetMachine();
        kivsim::ResetScreen();
        kivsim::SetCursor(c.cursor);
        auto* capturer = new SolidCapturer(40, 40, 0xFF3366CC);
        DesktopAndCursorComposer composer(capturer, MouseCursorMonitor::CreateForScreen(0).release(), c.origin);
        Sink sink;
        composer.Start(&sink);
        composer.Capture(DesktopRegion());
        ASSERT_EQ(sink.frames, 1);
        auto at = [&](int x, int y) { return sink.At(x, y); };
        int drawn = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) drawn += at(x, y) != 0xFF3366CC;
        if (c.blackX < 0) {
            EXPECT_EQ(drawn, 0);
        } else {
            EXPECT_GT(drawn, 0);
            EXPECT_EQ(at(c.blackX, c.blackY), kBlack);
            EXPECT_EQ(at(c.blackX + 1, c.blackY + 4), kWhite);
        }
        // The capturer's kept frame holds the cursor only while the composed frame lives.
        const uint32_t* kept = reinterpret_cast<const uint32_t*>(capturer->kept()->data());
        for (int i = 0; i < 40 * 40; ++i) ASSERT_EQ(kept[i], 0xFF3366CCu) << i;
    }
}

TEST(CursorComposerTest, AFailedShapeKeepsThePreviousCursorUntilTheHandleChanges) {
    kivsim::ResetMachine();
    kivsim::ResetScreen();
    kivsim::SetCursor({true, 5, 5, 1});
    auto* capturer = new SolidCapturer(40, 40, 0xFF3366CC);
    DesktopAndCursorComposer composer(capturer, MouseCursorMonitor::CreateForScreen(-1).release());
    Sink sink;
    composer.Start(&sink);
    composer.Capture(DesktopRegion());  // the arrow is read
    EXPECT_EQ(sink.At(5, 5), kBlack);
    kivsim::SetCursor({true, 5, 5, 2});
    kivsim::InjectFailure("GetIconInfo", 0);
    composer.Capture(DesktopRegion());  // the I-beam cannot be read: the arrow is drawn still
    EXPECT_EQ(sink.At(5, 5), kBlack);
    EXPECT_EQ(kivsim::CallCount("GetIconInfo"), 2);
    composer.Capture(DesktopRegion());  // same handle: not retried
    EXPECT_EQ(kivsim::CallCount("GetIconInfo"), 2);
    kivsim::ClearFailures();
}
