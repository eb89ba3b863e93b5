// The simulated cameras' settings as a host gives them (KIVSIM_CAMERA_* read at kiv::Init) and
// their capability entries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kiv/kiv.h"
#include "platform/CameraSim.h"
#include "platform/DirectShow.h"
#include "platform/Machine.h"

namespace {

// A refused text is expected to leave colour bars and 0, 0, 0 behind, so a failing parse must not
// keep channels it had already read.
struct PatternCase {
    const char* text;
    bool ok;
    kivsim::CameraPattern::Kind kind;
    int r, g, b;
};

TEST(CameraSettingsText, PatternsAndSizes) {
    // The accepted colour shows that the hex digits go two by two into red, green and blue and may
    // be lower case: ff, 80 and 01 give 255, 128 and 1. The refused ones have four digits instead
    // of six, or a letter that is no hex digit.
    const PatternCase patterns[] = {
        {"bars", true, kivsim::CameraPattern::kColourBars, 0, 0, 0},
        {"numbers", true, kivsim::CameraPattern::kNumbered, 0, 0, 0},
        {"solid:ff8001", true, kivsim::CameraPattern::kSolid, 255, 128, 1},
        {"solid:FF80", false, kivsim::CameraPattern::kColourBars, 0, 0, 0},
        {"solid:GG0000", false, kivsim::CameraPattern::kColourBars, 0, 0, 0},
        {"", false, kivsim::CameraPattern::kColourBars, 0, 0, 0},
    };
    for (const PatternCase& c : patterns) {
        SCOPED_TRACE(c.text);
        // A new pattern each round keeps one row's result from satisfying the next row's checks.
        kivsim::CameraPattern p;
        EXPECT_EQ(kivsim::ParseCameraPattern(c.text, p), c.ok);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.r, c.r);
        EXPECT_EQ(p.g, c.g);
        EXPECT_EQ(p.b, c.b);
    }
    struct SizeCase {
        const char* text;
        bool ok;
        int w, h;
    };
    // Either case of the separator is accepted. A zero side, a missing number, text after the
    // height and a width of 9000 are refused, and the size then stays 0 by 0.
    const SizeCase sizes[] = {{"1280x720", true, 1280, 720}, {"64X48", true, 64, 48}, {"0x480", false, 0, 0},
                              {"640x", false, 0, 0},        {"640x480x", false, 0, 0}, {"9000x10", false, 0, 0}};
    for (const SizeCase& c : sizes) {
        SCOPED_TRACE(c.text);
        kivsim::CameraSize s;
        EXPECT_EQ(kivsim::ParseCameraSize(c.text, s), c.ok);
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
    }
}

TEST(CameraHostEnvironment, InitReadsPatternSizeAndRate) {
    kivsim::ResetMachine();
    // The variables have to be in place before Init, which is where they are read. The last
    // argument of 1 replaces a value the host may already have set.
    setenv("KIVSIM_CAMERA_PATTERN", "solid:00FF00", 1);
    setenv("KIVSIM_CAMERA_SIZE", "800x600", 1);
    setenv("KIVSIM_CAMERA_FPS", "15", 1);
    kiv::Init();
    kivsim::CameraSettings s = kivsim::GetCameraSettings("");
    kiv::UnInit();
    EXPECT_EQ(s.pattern.kind, kivsim::CameraPattern::kSolid);
    EXPECT_EQ(s.pattern.g, 255);
    EXPECT_EQ(s.defaultSize, (kivsim::CameraSize{800, 600}));
    EXPECT_EQ(s.sizes.at(0), (kivsim::CameraSize{800, 600})) << "the size is offered too";
    EXPECT_EQ(s.fps, 15);

    // Without this reset the solid green, 800x600 and 15 of the first round could still be there,
    // and ignored values would not show as the defaults.
    kivsim::ResetMachine();
    setenv("KIVSIM_CAMERA_PATTERN", "plaid", 1);
    setenv("KIVSIM_CAMERA_SIZE", "big", 1);
    setenv("KIVSIM_CAMERA_FPS", "0", 1);
    kiv::Init();
    s = kivsim::GetCameraSettings("");
    kiv::UnInit();
    // Removed before the checks so that a later Init in this process does not pick them up.
    unsetenv("KIVSIM_CAMERA_PATTERN");
    unsetenv("KIVSIM_CAMERA_SIZE");
    unsetenv("KIVSIM_CAMERA_FPS");
    const kivsim::CameraSettings defaults;
    EXPECT_EQ(s.pattern.kind, defaults.pattern.kind) << "values that do not parse are ignored";
    EXPECT_EQ(s.defaultSize, defaults.defaultSize);
    EXPECT_EQ(s.fps, defaults.fps);
    kivsim::ResetMachine();
}

// One capability entry per offered size; past them S_FALSE and no type.
TEST(CameraStreamCaps, OneEntryPerSize) {
    kivsim::ResetMachine();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        ICaptureGraphBuilder2* builder = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                   reinterpret_cast<void**>(&builder)),
                  S_OK);
        IBaseFilter* source = kivsim::detail::NewVideoSourceFilter("any");
        IAMStreamConfig* config = nullptr;
        ASSERT_EQ(builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, source, IID_IAMStreamConfig,
                                         reinterpret_cast<void**>(&config)),
                  S_OK);
        int count = 0, size = 0;
        ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
        const kivsim::CameraSettings defaults;
        ASSERT_EQ(count, static_cast<int>(defaults.sizes.size()));
        // The loop goes one index past the last entry on purpose, to see how the list ends.
        for (int i = 0; i <= count; ++i) {
            AM_MEDIA_TYPE* type = nullptr;
            const HRESULT hr = config->GetStreamCaps(i, &type, nullptr);
            if (i == count) {
                EXPECT_EQ(hr, S_FALSE);
                EXPECT_EQ(type, nullptr);
                continue;
            }
            ASSERT_EQ(hr, S_OK);
            auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            EXPECT_EQ(info->bmiHeader.biWidth, defaults.sizes[static_cast<size_t>(i)].width);
            // The frame time is in units of 100 ns, so 10,000,000 of them make a second; a rate of
            // 20 would give 500,000.
            EXPECT_EQ(info->AvgTimePerFrame, 10000000LL / defaults.fps);
            // The caller owns the returned type. This frees its format block and the structure
            // itself, which the allocation count at the end depends on.
            DeleteMediaType(type);
        }
        // The three interfaces must go before CoUninitialize and the counts below, where a
        // reference still held would show as a live object.
        config->Release();
        source->Release();
        builder->Release();
    }
    CoUninitialize();
    EXPECT_EQ(kivsim::LiveComObjects(), 0);
    EXPECT_EQ(kivsim::LiveComAllocations(), 0);
}

}  // namespace
