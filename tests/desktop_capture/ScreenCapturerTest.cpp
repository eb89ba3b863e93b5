/*
 * Checks the GDI screen capturer against a simulated screen: what it copies, which area it reports
 * as updated, how it gets over failed calls, how screens are listed and whether desktop
 * composition is switched. A test sets up displays and pixels where it needs them, then Make
 * creates a capturer for a region and starts it, and a capture delivers its frame, or null, to the
 * shared collector. Frames hold GDI objects, so TearDown has to release them as well as the
 * capturer before it expects a live count of zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/ScreenCaptureUtils.h"
#include "desktop_capture/ScreenCapturerWinGdi.h"
#include "platform/Machine.h"
#include "platform/Screen.h"

using namespace webrtc;

namespace {

// A pattern every pixel of which is different from its neighbours', so an offset shows.
uint32_t PatternAt(int x, int y) { return 0xFF000000u | (static_cast<uint32_t>(x & 0xFFF) << 12) | (y & 0xFFF); }

// Coordinates are those of the virtual screen and may be negative, as PatternAt masks them to 12
// bits. Pixel (100, 50) becomes 0xFF064032: 100 is 0x064 in the upper twelve colour bits, 50 is
// 0x032 in the lower twelve.
void PaintPattern(int left, int top, int width, int height) {
    std::vector<uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[y * width + x] = PatternAt(left + x, top + y);
    kivsim::PaintScreen(left, top, width, height, reinterpret_cast<const uint8_t*>(pixels.data()), width * 4);
}

struct Collector : DesktopCapturer::Callback {
    std::vector<std::unique_ptr<DesktopFrame>> frames;
    int nulls = 0;
    SharedMemory* CreateSharedMemory(std::size_t) override { return nullptr; }
    void OnCaptureCompleted(DesktopFrame* frame) override {
        if (frame) frames.emplace_back(frame);
        else ++nulls;
    }
};

// Writes the rectangles as "left,top,right,bottom" in the iterator's order, so a failed comparison
// prints readable values.
std::vector<std::string> Rects(const DesktopRegion& region) {
    std::vector<std::string> out;
    for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance()) {
        const DesktopRect& r = it.rect();
        out.push_back(std::to_string(r.left()) + "," + std::to_string(r.top()) + "," + std::to_string(r.right()) +
                      "," + std::to_string(r.bottom()));
    }
    return out;
}

class ScreenCapturerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        kivsim::ResetScreen();
    }
    void TearDown() override {
        collector.frames.clear();  // each holds the picture (and its bitmap) of a capturer slot
        capturer.reset();
        EXPECT_EQ(kivsim::LiveGdiObjects(), 0);
        kivsim::ResetScreen();
        kivsim::ClearFailures();
    }
    void Make(const DesktopRect& region, bool disableEffects = false) {
        CaptureOptions options;
        options.disable_effects = disableEffects;
        capturer = CreateScreenCapturer(options);
        capturer->region = region;
        capturer->Start(&collector);
    }
    // The reference stays good through later captures, since growing the vector moves the owning
    // pointers and not the frames; clearing the vector ends it.
    DesktopFrame& CaptureOne() {
        const std::size_t before = collector.frames.size();
        capturer->Capture(DesktopRegion());
        EXPECT_EQ(collector.frames.size(), before + 1);
        return *collector.frames.back();
    }

    Collector collector;
    std::unique_ptr<ScreenCapturer> capturer;
};

}  // namespace

TEST_F(ScreenCapturerTest, CopiesTheRegionWhateverDisplayIsSelected) {
    kivsim::SetDisplays({{0, 0, 1280, 720}, {1280, 0, 800, 600}});
    PaintPattern(0, 0, 2080, 720);
    Make(DesktopRect::MakeXYWH(100, 50, 640, 480));
    // The region lies wholly within display 0 while display 1 is selected, so a copy that followed
    // the selection would show the wrong pixels.
    ASSERT_TRUE(capturer->SelectScreen(1));
    DesktopFrame& frame = CaptureOne();
    ASSERT_EQ(frame.size().width(), 640);
    ASSERT_EQ(frame.size().height(), 480);
    ASSERT_EQ(frame.stride(), 640 * 4);
    for (int y : {0, 1, 479})
        for (int x : {0, 1, 639})
            EXPECT_EQ(*reinterpret_cast<uint32_t*>(frame.GetFrameDataAtPos(DesktopPoint(x, y))), PatternAt(100 + x, 50 + y));
    EXPECT_TRUE(frame.dpi().equals(DesktopPoint(96, 96)));
}

TEST_F(ScreenCapturerTest, OutsideTheDisplaysIsBlackAndNegativeOriginsWork) {
    kivsim::SetDisplays({{-800, 0, 800, 600}, {0, 0, 1280, 720}});
    PaintPattern(-800, 0, 800, 600);
    // The region covers x from -10 to 9 and y from 590 to 609, across three areas. Frame point (0,
    // 15) is screen (-10, 605), under the left display that ends at 600; (15, 5) is screen (5,
    // 595), on the right display.
    Make(DesktopRect::MakeXYWH(-10, 590, 20, 20));
    DesktopFrame& frame = CaptureOne();
    auto at = [&](int x, int y) { return *reinterpret_cast<uint32_t*>(frame.GetFrameDataAtPos(DesktopPoint(x, y))); };
    EXPECT_EQ(at(0, 0), PatternAt(-10, 590));      // left display
    EXPECT_EQ(at(0, 15), 0xFF000000u);             // below the left display: nothing there
    EXPECT_EQ(at(15, 5), 0xFF303030u);             // the right display's background
}

TEST_F(ScreenCapturerTest, UpdatedRegionFollowsChangesAndEveryReset) {
    Make(DesktopRect::MakeXYWH(0, 0, 100, 70));
    EXPECT_EQ(Rects(CaptureOne().updated_region()), std::vector<std::string>{"0,0,100,70"});  // first frame
    EXPECT_TRUE(CaptureOne().updated_region().is_empty());                                   // unchanged
    kivsim::FillScreen(99, 69, 1, 1, 0xFFFF0000);
    // The one changed pixel (99, 69) is reported as a larger block: its corner moves back to (96,
    // 64), and its far side is cut at the frame's 100 by 70.
    EXPECT_EQ(Rects(CaptureOne().updated_region()), std::vector<std::string>{"96,64,100,70"});

    // A desktop switch (the workstation locked) makes the contexts again: the whole frame again.
    kivsim::SetInputDesktopName("Winlogon");
    EXPECT_EQ(Rects(CaptureOne().updated_region()), std::vector<std::string>{"0,0,100,70"});
    EXPECT_TRUE(CaptureOne().updated_region().is_empty());

    // So does a change of the virtual screen's bounds, and of the region's size.
    kivsim::SetDisplays({{0, 0, 1920, 1080}});
    EXPECT_EQ(Rects(CaptureOne().updated_region()), std::vector<std::string>{"0,0,100,70"});
    capturer->region = DesktopRect::MakeXYWH(0, 0, 50, 40);
    DesktopFrame& resized = CaptureOne();
    EXPECT_EQ(resized.size().width(), 50);
    EXPECT_EQ(Rects(resized.updated_region()), std::vector<std::string>{"0,0,50,40"});
}

TEST_F(ScreenCapturerTest, FailuresReportNoFrameAndTheNextCaptureRecovers) {
    struct Case {
        const char* call;
        int times;
    } cases[] = {{"GetDC", 1}, {"CreateCompatibleDC", 1}, {"CreateDIBSection", 1}, {"SelectObject", 1}, {"BitBlt", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        collector.frames.clear();
        collector.nulls = 0;
        Make(DesktopRect::MakeXYWH(0, 0, 64, 64));
        // Injected after Make so that the failure falls within Capture, where it has to come out
        // as one null frame.
        kivsim::InjectFailure(c.call, 0, c.times);
        capturer->Capture(DesktopRegion());
        EXPECT_EQ(collector.nulls, 1);
        EXPECT_TRUE(collector.frames.empty());
        DesktopFrame& frame = CaptureOne();
        EXPECT_EQ(frame.size().width(), 64);
        // The capturer goes before its frame here, the reverse of TearDown, so a frame has to be
        // able to release its objects after its capturer is gone.
        capturer.reset();
        collector.frames.clear();
        EXPECT_EQ(kivsim::LiveGdiObjects(), 0);
        kivsim::ClearFailures();
    }
}

TEST_F(ScreenCapturerTest, AnEmptyRegionYieldsNoFrames) {
    Make(DesktopRect::MakeXYWH(10, 10, 0, 20));
    capturer->Capture(DesktopRegion());
    capturer->Capture(DesktopRegion());
    EXPECT_EQ(collector.nulls, 2);
    EXPECT_TRUE(collector.frames.empty());
}

TEST_F(ScreenCapturerTest, ScreensAreListedAndSelectedByIndex) {
    kivsim::SetDisplays({{0, 0, 1280, 720}, {1280, 0, 800, 600, false}, {-640, 0, 640, 480}});
    Make(DesktopRect::MakeXYWH(0, 0, 10, 10));
    ScreenCapturer::ScreenList screens;
    EXPECT_TRUE(capturer->GetScreenList(&screens));
    // The display at 1280 is made with false and is left out, yet the last one keeps index 2: the
    // numbers are positions among all displays, not in the list.
    EXPECT_EQ(screens, (ScreenCapturer::ScreenList{0, 2}));
    EXPECT_TRUE(capturer->SelectScreen(2));
    EXPECT_FALSE(capturer->SelectScreen(7));  // unknown: the selection stays

    std::u16string key;
    // The key filled in here goes with the index: GetScreenRect answers with an empty rectangle
    // when the key doesn't match.
    ASSERT_TRUE(IsScreenValid(2, &key));
    EXPECT_TRUE(GetScreenRect(2, key).equals(DesktopRect::MakeXYWH(-640, 0, 640, 480)));
    EXPECT_TRUE(GetScreenRect(2, u"another key").is_empty());
    // Index -1 gives the bounds of the listed displays together, from -640 to 1280, without the
    // omitted display, which would have reached 2080.
    EXPECT_TRUE(GetScreenRect(-1, u"").equals(DesktopRect::MakeLTRB(-640, 0, 1280, 720)));
}

TEST_F(ScreenCapturerTest, CompositionIsSwitchedOnlyWhenEffectsAreDisabled) {
    Make(DesktopRect::MakeXYWH(0, 0, 8, 8), /*disableEffects=*/false);
    CaptureOne();
    capturer.reset();
    EXPECT_EQ(kivsim::CallCount("LoadLibraryW"), 0);  // "dwmapi.dll" never loaded
    // Has to be checked before the second half, after which the last setting is 1. The -1 means
    // that no setting was made.
    EXPECT_EQ(kivsim::LastCompositionSetting(), -1);

    Make(DesktopRect::MakeXYWH(0, 0, 8, 8), /*disableEffects=*/true);
    EXPECT_EQ(kivsim::LastCompositionSetting(), 0);  // off while the capturer lives
    CaptureOne();
    capturer.reset();
    EXPECT_EQ(kivsim::LastCompositionSetting(), 1);  // on again
}
