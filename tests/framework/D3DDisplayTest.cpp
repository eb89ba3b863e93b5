#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/DisplayPictures.h"
#include "framework/D3DDisplay.h"
#include "platform/Com.h"
#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "peers/RtmpPeers.h"
#include "support/TestSupport.h"

namespace {

using kivtest::SolidI420;

class D3DDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        m_window = kivsim::CreateHostWindow(800, 600);
    }
    void TearDown() override {
        kivsim::DestroyHostWindow(m_window);
        kivsim::ResetMachine();
    }

    int Presents() const { return kivsim::GetDisplayCounters(m_window).presents; }

    HWND m_window = nullptr;
};

struct LetterboxCase {
    int cw, ch, w, h;
    RECT expected;
};

TEST(LetterboxRectTest, KeepsTheAspectRatioAndBarsOnlyPastTenPixels) {
    const LetterboxCase cases[] = {
        {800, 600, 640, 360, {0, 75, 800, 525}},      // bars above and below; the width would wrap unsigned
        {800, 600, 640, 480, {0, 0, 800, 600}},       // same ratio: the whole client area
        {810, 600, 640, 480, {0, 0, 810, 600}},       // 10 spare pixels: stretched, no bars
        {811, 600, 640, 480, {5, 0, 806, 600}},       // 11 spare pixels: 5 each side
        {1000, 1000, 1280, 720, {0, 219, 1000, 781}},
        {1000, 300, 640, 480, {300, 0, 700, 300}},    // bars left and right
        {800, 600, 0, 480, {0, 0, 800, 600}},         // no frame size: no letterbox
    };
    for (const auto& c : cases) {
        RECT r = LetterboxRect(RECT{0, 0, c.cw, c.ch}, static_cast<unsigned>(c.w), static_cast<unsigned>(c.h));
        SCOPED_TRACE(kivtest::Fmt("client %dx%d frame %dx%d", c.cw, c.ch, c.w, c.h));
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
    }
}

TEST_F(D3DDisplayTest, DrawsTheFrameLetterboxedOnBlack) {
    CD3DDisplay display;
    ASSERT_EQ(display.InitD3D(m_window, 640, 360), 0);
    // White: Y 235 is full white in the limited range.
    auto frame = SolidI420(640, 360, 235, 128, 128);
    ASSERT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    auto front = kivsim::GetFrontBuffer(m_window);
    ASSERT_TRUE(front);
    ASSERT_EQ(front->width, 800);
    ASSERT_EQ(front->height, 600);
    EXPECT_EQ(front->At(400, 10), 0xFF000000u);   // bar
    EXPECT_EQ(front->At(400, 590), 0xFF000000u);  // bar
    EXPECT_EQ(front->At(400, 300), 0xFFFFFFFFu);  // picture
    EXPECT_EQ(front->At(0, 75), 0xFFFFFFFFu);
    EXPECT_EQ(front->At(0, 74), 0xFF000000u);
    EXPECT_EQ(Presents(), 1);
}

// The planes land where YV12 wants them (V first) at the surface's pitch: a pure red frame
// stays red, not blue.
TEST_F(D3DDisplayTest, ChromaPlanesKeepTheirColours) {
    CD3DDisplay display;
    ASSERT_EQ(display.InitD3D(m_window, 800, 600), 0);
    auto frame = SolidI420(800, 600, 81, 90, 240);  // BT.601 red
    ASSERT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    auto front = kivsim::GetFrontBuffer(m_window);
    ASSERT_TRUE(front);
    const uint32_t p = front->At(123, 321);
    EXPECT_GT((p >> 16) & 0xFF, 230u) << std::hex << p;
    EXPECT_LT((p >> 8) & 0xFF, 30u) << std::hex << p;
    EXPECT_LT(p & 0xFF, 30u) << std::hex << p;
}

// What the window shows matches ffmpeg's own bilinear scale and pad of the same frame.
TEST_F(D3DDisplayTest, ReadBackMatchesFfmpegScaleAndPad) {
    kivtest::TempDir dir;
    auto frame = kivtest::PatternI420(dir.path(), "testsrc", 640, 360);
    ASSERT_FALSE(frame.empty());
    CD3DDisplay display;
    ASSERT_EQ(display.InitD3D(m_window, 640, 360), 0);
    ASSERT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    auto front = kivsim::GetFrontBuffer(m_window);
    ASSERT_TRUE(front);
    auto reference = kivtest::FfmpegScaledPadded(dir.path(), frame, 640, 360, 800, 450, 800, 600, 0, 75);
    ASSERT_EQ(reference.size(), 800u * 600 * 3);
    const double psnr = kivtest::Psnr(kivtest::FrontBufferRgb(*front), reference);
    EXPECT_GT(psnr, 30.0);
    const std::string png = kivtest::PictureFolder() + "/display_testsrc_640x360_in_800x600.png";
    EXPECT_TRUE(kivsim::SaveWindowPng(m_window, png));
    EXPECT_EQ(kivtest::ProbeStreams(png), std::vector<std::string>{"png,video"});
}

TEST_F(D3DDisplayTest, FollowsTheWindowResizeMinimiseAndHide) {
    bool hidePlay = false;
    CD3DDisplay display([&] { return hidePlay; });
    ASSERT_EQ(display.InitD3D(m_window, 640, 360), 0);
    auto frame = SolidI420(640, 360, 128, 128, 128);
    auto show = [&] { return display.Display(frame.data(), static_cast<int>(frame.size())); };
    ASSERT_EQ(show(), 0);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).resets, 0);

    // Resized: the next frame re-initialises with a new letterbox, then draws.
    ASSERT_TRUE(kivsim::SetClientSize(m_window, 1024, 768));
    ASSERT_EQ(show(), 0);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).resets, 1);
    EXPECT_EQ(display.GetDestRect().top, (768 - 576) / 2);
    EXPECT_EQ(kivsim::GetFrontBuffer(m_window)->width, 1024);

    // Minimised (empty client area): no re-initialisation, drawing goes on.
    ASSERT_TRUE(kivsim::SetWindowMinimized(m_window, true));
    const int presents = Presents();
    ASSERT_EQ(show(), 0);
    EXPECT_EQ(Presents(), presents + 1);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).resets, 1);
    ASSERT_TRUE(kivsim::SetWindowMinimized(m_window, false));

    // Hidden while playing: re-initialised and shown again.
    ASSERT_TRUE(kivsim::SetWindowVisible(m_window, false));
    ASSERT_EQ(show(), 0);
    EXPECT_TRUE(kivsim::GetWindowInfo(m_window)->visible);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).resets, 2);

    // Paused (not playing): a hidden window stays hidden.
    display.SetPlaying(false);
    ASSERT_TRUE(kivsim::SetWindowVisible(m_window, false));
    ASSERT_EQ(show(), 0);
    EXPECT_FALSE(kivsim::GetWindowInfo(m_window)->visible);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).resets, 2);

    // Hide-play: re-initialised on every frame and left hidden.
    display.SetPlaying(true);
    hidePlay = true;
    ASSERT_EQ(show(), 0);
    ASSERT_EQ(show(), 0);
    EXPECT_FALSE(kivsim::GetWindowInfo(m_window)->visible);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).resets, 4);
}

TEST_F(D3DDisplayTest, PresentFailuresAreToleratedUpToFourInARow) {
    CD3DDisplay display;
    ASSERT_EQ(display.InitD3D(m_window, 640, 480), 0);
    auto frame = SolidI420(640, 480, 128, 128, 128);
    auto show = [&] { return display.Display(frame.data(), static_cast<int>(frame.size())); };
    kivsim::InjectFailure("IDirect3DDevice9::Present", D3DERR_DEVICELOST, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(show(), 0) << i;
    EXPECT_EQ(show(), 0);  // succeeds: the count starts again
    EXPECT_EQ(Presents(), 1);
    kivsim::InjectFailure("IDirect3DDevice9::Present", D3DERR_DEVICELOST, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(show(), 0) << i;
    kivsim::InjectFailure("IDirect3DDevice9::Present", D3DERR_DEVICELOST, 1);
    EXPECT_EQ(show(), -1);  // the fifth in a row
}

TEST_F(D3DDisplayTest, BusySurfaceSkipsTheFrame) {
    CD3DDisplay display;
    ASSERT_EQ(display.InitD3D(m_window, 640, 480), 0);
    auto frame = SolidI420(640, 480, 128, 128, 128);
    kivsim::InjectFailure("IDirect3DSurface9::LockRect", D3DERR_WASSTILLDRAWING, 1);
    EXPECT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(Presents(), 0);
    kivsim::InjectFailure("IDirect3DSurface9::UnlockRect", D3DERR_INVALIDCALL, 1);
    EXPECT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(Presents(), 0);
    // A buffer shorter than the picture is skipped, not read past.
    EXPECT_EQ(display.Display(frame.data(), 100), 0);
    EXPECT_EQ(Presents(), 0);
    EXPECT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    EXPECT_EQ(Presents(), 1);
}

// A redraw of the frame last given is presented without copying it into the surface again, as
// long as the surface holds it: not after a re-initialisation, nor after its copy failed.
TEST_F(D3DDisplayTest, UnchangedRedrawsSkipTheCopyOnlyWhileTheSurfaceHoldsTheFrame) {
    CD3DDisplay display;
    ASSERT_EQ(display.InitD3D(m_window, 640, 480), 0);
    const auto white = SolidI420(640, 480, 235, 128, 128);
    const auto grey = SolidI420(640, 480, 128, 128, 128);
    auto show = [&](const std::vector<uint8_t>& f, bool unchanged) {
        return display.Display(f.data(), static_cast<int>(f.size()), unchanged);
    };
    auto centre = [&] { return kivsim::GetFrontBuffer(m_window)->At(400, 300); };
    ASSERT_EQ(show(white, false), 0);
    // A busy surface would skip a copy: the redraw does not need one.
    kivsim::InjectFailure("IDirect3DSurface9::LockRect", D3DERR_WASSTILLDRAWING, 1);
    ASSERT_EQ(show(white, true), 0);
    EXPECT_EQ(Presents(), 2);
    EXPECT_EQ(centre(), 0xFFFFFFFFu);
    kivsim::ClearFailures();

    // Resized: the new surface is filled again.
    ASSERT_TRUE(kivsim::SetClientSize(m_window, 1024, 768));
    ASSERT_EQ(show(white, true), 0);
    EXPECT_EQ(kivsim::GetDisplayCounters(m_window).resets, 1);
    EXPECT_EQ(kivsim::GetFrontBuffer(m_window)->At(512, 384), 0xFFFFFFFFu);

    // The copy of a new frame failed: its redraw copies it.
    kivsim::InjectFailure("IDirect3DSurface9::LockRect", D3DERR_WASSTILLDRAWING, 1);
    ASSERT_EQ(show(grey, false), 0);
    ASSERT_EQ(show(grey, true), 0);
    const uint32_t p = kivsim::GetFrontBuffer(m_window)->At(512, 384);
    EXPECT_NE(p, 0xFFFFFFFFu);
    EXPECT_NEAR(static_cast<int>(p & 0xFF), 130, 3);
}

TEST_F(D3DDisplayTest, InitFailuresAnswerMinusOneAndLeakNothing) {
    const int comObjects = kivsim::LiveComObjects();
    const char* const calls[] = {"Direct3DCreate9", "IDirect3D9::CreateDevice",
                                 "IDirect3DDevice9::CreateOffscreenPlainSurface"};
    auto frame = SolidI420(640, 480, 128, 128, 128);
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        kivsim::ClearFailures();
        kivsim::InjectFailure(call, E_OUTOFMEMORY, kivsim::kAlways);
        {
            CD3DDisplay display;
            EXPECT_EQ(display.InitD3D(m_window, 640, 480), -1);
            EXPECT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), -1);
            // Once the failure is gone, a reset works.
            kivsim::ClearFailures();
            EXPECT_EQ(display.Reset(m_window, 640, 480), 0);
            EXPECT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
        }
        EXPECT_EQ(kivsim::LiveD3DDevices(), 0);
        EXPECT_EQ(kivsim::LiveD3DSurfaces(), 0);
        EXPECT_EQ(kivsim::LiveComObjects(), comObjects);
    }
    CD3DDisplay display;
    EXPECT_EQ(display.InitD3D(nullptr, 640, 480), -1);
    EXPECT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), -1);
}

// The host destroys its window under a playing display: drawing fails instead of going on into a
// window that is no more.
TEST_F(D3DDisplayTest, DestroyedWindowFailsTheDisplay) {
    HWND window = kivsim::CreateHostWindow(640, 480);
    CD3DDisplay display;
    ASSERT_EQ(display.InitD3D(window, 640, 480), 0);
    auto frame = SolidI420(640, 480, 128, 128, 128);
    ASSERT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    ASSERT_TRUE(kivsim::DestroyHostWindow(window));
    EXPECT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), -1);
    EXPECT_FALSE(kivsim::GetWindowInfo(window));
}

// A host that knows only the public header passes a handle of its own making.
TEST_F(D3DDisplayTest, AnUnknownHandleIsAVisibleWindowOfTheConfiguredSize) {
    kivtest::TempDir dir;
    setenv("KIVSIM_WINDOW_SIZE", "320x240", 1);
    setenv("KIVSIM_PNG_DIR", dir.path().c_str(), 1);
    setenv("KIVSIM_PNG_EVERY", "2", 1);
    kivsim::ApplyDisplayEnvironment();
    unsetenv("KIVSIM_WINDOW_SIZE");
    unsetenv("KIVSIM_PNG_DIR");
    unsetenv("KIVSIM_PNG_EVERY");

    HWND host = reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x7f001234));
    {
        CD3DDisplay display;
        ASSERT_EQ(display.InitD3D(host, 320, 240), 0);
        auto frame = SolidI420(320, 240, 128, 128, 128);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(display.Display(frame.data(), static_cast<int>(frame.size())), 0);
    }
    auto info = kivsim::GetWindowInfo(host);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->visible);
    EXPECT_EQ(info->clientWidth, 320);
    EXPECT_EQ(info->clientHeight, 240);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"window_7f001234_000002.png", "window_7f001234_000004.png"}));
    EXPECT_EQ(kivtest::ProbeStreams(dir.File(files.empty() ? "x" : files[0])), std::vector<std::string>{"png,video"});
    kivsim::DestroyHostWindow(host);
}

}  // namespace
