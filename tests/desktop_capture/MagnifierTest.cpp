/*
 * Runs a screen capturer with the magnifier option on against a simulated machine and checks which
 * way the picture came: through the magnifier or through the GDI fallback. Frame width tells them
 * apart, since the simulated primary display is 320 wide and the region given to the capturer 40.
 * A test arranges displays, pixels or failures, calls Make to create and start the capturer, then
 * CaptureOne, which leaves the frame in the shared collector for closer checks. TearDown releases
 * frames and capturer before it compares the live GDI object and window counts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop_capture/DesktopCapturer.h"
#include "platform/Machine.h"
#include "platform/Screen.h"
#include "platform/WinUser.h"

using namespace webrtc;

namespace {

// Takes ownership of the raw frame pointer handed to the callback, so a frame lives until the
// vector is cleared. A null frame means the capture gave no picture and is just counted.
struct Collector : DesktopCapturer::Callback {
    std::vector<std::unique_ptr<DesktopFrame>> frames;
    int nulls = 0;
    SharedMemory* CreateSharedMemory(std::size_t) override { return nullptr; }
    void OnCaptureCompleted(DesktopFrame* frame) override {
        if (frame) frames.emplace_back(frame);
        else ++nulls;
    }
};

// How a capture went: through the magnifier (the whole primary display) or the GDI fallback
// (the region the capturer was given).
enum class Path { kMagnifier, kFallback };

class MagnifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        kivsim::ResetScreen();
        kivsim::SetDisplays({kivsim::Display(0, 0, 320, 200)});
        windowsBefore = kivsim::LiveWindows();
    }
    void TearDown() override {
        collector.frames.clear();
        capturer.reset();
        EXPECT_EQ(kivsim::LiveGdiObjects(), 0);
        EXPECT_EQ(kivsim::LiveWindows(), windowsBefore);
        kivsim::ClearFailures();
        kivsim::ResetScreen();
    }
    void Make() {
        CaptureOptions options;
        options.use_magnifier = true;
        options.disable_effects = false;
        capturer = CreateScreenCapturer(options);
        capturer->region = DesktopRect::MakeXYWH(10, 10, 40, 30);
        capturer->Start(&collector);
    }
    // Returns kFallback when no frame arrived, which keeps back() off an empty vector. The failed
    // expectation has marked the test by then, so a kFallback result alone doesn't prove that the
    // fallback ran.
    Path CaptureOne() {
        const std::size_t before = collector.frames.size();
        capturer->Capture(DesktopRegion());
        EXPECT_EQ(collector.frames.size(), before + 1);
        if (collector.frames.size() != before + 1) return Path::kFallback;
        return collector.frames.back()->size().width() == 320 ? Path::kMagnifier : Path::kFallback;
    }

    Collector collector;
    std::unique_ptr<ScreenCapturer> capturer;
    int windowsBefore = 0;
};

}  // namespace

TEST_F(MagnifierTest, ThePrimaryDisplayComesThroughTheMagnifier) {
    kivsim::FillScreen(5, 6, 1, 1, 0xFF112233);
    Make();
    EXPECT_EQ(CaptureOne(), Path::kMagnifier);
    const DesktopFrame& frame = *collector.frames.back();
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(frame.GetFrameDataAtPos(DesktopPoint(5, 6))), 0xFF112233u);
    EXPECT_EQ(frame.updated_region().rows().size(), 1u);  // first frame: all of it
    EXPECT_EQ(CaptureOne(), Path::kMagnifier);
    EXPECT_TRUE(collector.frames.back()->updated_region().is_empty());

    capturer->SetExcludedWindow(reinterpret_cast<HWND>(0x1234));
    EXPECT_EQ(kivsim::CallCount("MagSetWindowFilterList"), 1);
}

TEST_F(MagnifierTest, WhatTheMagnifierCannotDoGoesToTheFallback) {
    struct Case {
        const char* name;
        const char* failingCall;  // "" for none
        kivsim::MagnifierImage image;
        bool libraryPresent;
        Path next = Path::kFallback;  // the capture after the failure
    } cases[] = {
        {"library missing", "", kivsim::MagnifierImage::kNormal, false},
        {"MagInitialize", "MagInitialize", kivsim::MagnifierImage::kNormal, true},
        {"module of the window procedure", "GetModuleHandleExA", kivsim::MagnifierImage::kNormal, true},
        {"host window", "CreateWindowExW", kivsim::MagnifierImage::kNormal, true},
        {"scaling callback", "MagSetImageScalingCallback", kivsim::MagnifierImage::kNormal, true},
        // Only a source the magnifier did not deliver ends it; a window it could not place is tried again.
        {"window position", "SetWindowPos", kivsim::MagnifierImage::kNormal, true, Path::kMagnifier},
        {"window source", "MagSetWindowSource", kivsim::MagnifierImage::kNormal, true},
        {"another pixel format", "", kivsim::MagnifierImage::kOtherFormat, true},
        {"an empty header", "", kivsim::MagnifierImage::kEmptyHeader, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivsim::SetLibraryPresent("Magnification.dll", c.libraryPresent);
        kivsim::SetMagnifierImage(c.image);
        // The failure goes in before Make, so it strikes whether the call is made while the
        // capturer starts or during its first capture.
        if (*c.failingCall) kivsim::InjectFailure(c.failingCall, 0);
        Make();
        EXPECT_EQ(CaptureOne(), Path::kFallback);
        // With the cause removed, the second capture shows what the capturer remembers: kFallback
        // means it has given the magnifier up, kMagnifier that it tried again.
        kivsim::ClearFailures();
        kivsim::SetMagnifierImage(kivsim::MagnifierImage::kNormal);
        EXPECT_EQ(CaptureOne(), c.next);
        // Cross-checks the path by height: 30 is the region's, 200 the display's.
        EXPECT_EQ(collector.frames.back()->size().height(), c.next == Path::kFallback ? 30 : 200);
        collector.frames.clear();
        capturer.reset();
        EXPECT_EQ(kivsim::LiveWindows(), windowsBefore);
        EXPECT_EQ(kivsim::LiveGdiObjects(), 0);
        kivsim::SetLibraryPresent("Magnification.dll", true);
    }
}

TEST_F(MagnifierTest, TwoMonitorsWithTheWholeScreenUseTheFallbackUntilThePrimaryIsSelected) {
    kivsim::SetDisplays({kivsim::Display(0, 0, 320, 200), kivsim::Display(320, 0, 200, 100)});
    Make();
    EXPECT_EQ(CaptureOne(), Path::kFallback);
    // Screen 0 is the 320 by 200 display, so the width test in CaptureOne still recognises the
    // magnifier; the second monitor is 200 wide.
    ASSERT_TRUE(capturer->SelectScreen(0));
    EXPECT_EQ(CaptureOne(), Path::kMagnifier);
}

// A desktop switch (the workstation locked) releases the screen's context: it is taken again, so
// later frames still carry the screen's resolution.
TEST_F(MagnifierTest, FramesKeepTheResolutionAfterADesktopSwitch) {
    // Differs from the usual 96, so a frame that fell back to a default resolution would show.
    kivsim::SetScreenDpi(120);
    Make();
    ASSERT_EQ(CaptureOne(), Path::kMagnifier);
    EXPECT_EQ(collector.frames.back()->dpi().x(), 120);
    kivsim::SetInputDesktopName("Winlogon");
    // The first round meets the switch itself, the second shows that the resolution holds on the
    // capture after it.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(CaptureOne(), Path::kMagnifier);
        EXPECT_EQ(collector.frames.back()->dpi().x(), 120) << "capture " << i << " after the switch";
        EXPECT_EQ(collector.frames.back()->dpi().y(), 120);
    }
}
