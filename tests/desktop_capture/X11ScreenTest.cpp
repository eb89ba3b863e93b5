/*
 * Tests the X11 screen back end against a running Xvfb server and lets independent tools judge the
 * pixels. A test puts a known picture on the root window, reads it back through the back end
 * directly or through a whole capturer, and compares it with an ffmpeg grab or with the YUV values
 * expected for red; the cursor is queried from the back end too. SetUp starts the server before it
 * makes the back end, and a capturer reads from that once SetScreenBackEnd has installed it.
 */
#include <gtest/gtest.h>
#include <libyuv.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop_capture/DesktopCapturer.h"
#include "platform/Machine.h"
#include "platform/Screen.h"
#include "support/TestSupport.h"
#include "peers/XvfbServer.h"

using namespace webrtc;

namespace {

constexpr int kWidth = XvfbServer::kWidth, kHeight = XvfbServer::kHeight;

// Draws a pattern straight onto the root window.
void PaintRoot(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const int rows = 16;  // a request stays well below the server's limit
    std::vector<uint32_t> pixels(static_cast<std::size_t>(kWidth) * rows);
    for (int top = 0; top < kHeight; top += rows) {
        // Red holds x * 5, green y * 3 and blue x ^ y, each cut to a byte, so shifts and swapped
        // channels show. At (37, 21) that is 185, 63 and 48, or 0x00B93F30, stored as the bytes 30
        // 3F B9 00 on a little-endian machine.
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < kWidth; ++x)
                pixels[y * kWidth + x] = (static_cast<uint32_t>(x * 5 & 0xFF) << 16) | ((top + y) * 3 & 0xFF) << 8 | ((x ^ (top + y)) & 0xFF);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kWidth, rows, 0, static_cast<int16_t>(top), 0, 24,
                      static_cast<uint32_t>(pixels.size() * 4), reinterpret_cast<const uint8_t*>(pixels.data()));
    }
    xcb_free_gc(c, gc);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: all drawn
    xcb_disconnect(c);
}

class X11ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start(dir)) << "Xvfb did not start";
        backEnd = kivsim::MakeX11ScreenBackEnd(server.display());
        ASSERT_TRUE(backEnd);
    }
    void TearDown() override { kivsim::ResetScreen(); }

    // Declaration order matters: members are destroyed in reverse, so this hold on the back end
    // goes before the server, and the server before the directory it was started with.
    kivtest::TempDir dir;
    XvfbServer server;
    std::shared_ptr<kivsim::ScreenBackEnd> backEnd;
};

}  // namespace

TEST_F(X11ScreenTest, TheGrabEqualsFfmpegsByteForByte) {
    PaintRoot(server.display());
    const int x = 37, y = 21, w = 200, h = 150;
    std::vector<uint8_t> ours(static_cast<std::size_t>(w) * h * 4);
    ASSERT_TRUE(backEnd->ReadPixels(x, y, w, h, ours.data(), w * 4));

    const std::string raw = dir.File("grab.raw");
    // The option -draw_mouse 0 keeps the pointer out of the grab, and bgr0 as rawvideo gives four
    // bytes a pixel without a header, so the file has 200 * 150 * 4 = 120000 bytes like the
    // buffer.
    kivtest::RunResult r = kivtest::Run({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                                         std::to_string(w) + "x" + std::to_string(h), "-i",
                                         server.display() + "+" + std::to_string(x) + "," + std::to_string(y),
                                         "-frames:v", "1", "-pix_fmt", "bgr0", "-f", "rawvideo", "-y", raw});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string theirs = kivtest::ReadFile(raw);
    ASSERT_EQ(theirs.size(), ours.size());
    int differing = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (i % 4 == 3) continue;  // alpha
        differing += ours[i] != static_cast<uint8_t>(theirs[i]);
    }
    EXPECT_EQ(differing, 0);

    // Outside the root window the grab is black, as on the desktop.
    std::vector<uint32_t> edge(4);
    // Starts two pixels left of the right edge, so edge[2] and edge[3] lie outside.
    ASSERT_TRUE(backEnd->ReadPixels(kWidth - 2, 0, 4, 1, reinterpret_cast<uint8_t*>(edge.data()), 16));
    EXPECT_EQ(edge[2], 0xFF000000u);
    EXPECT_EQ(edge[3], 0xFF000000u);
}

TEST_F(X11ScreenTest, ARedRootConvertsToTheRedOfTheEncoder) {
    kivtest::RunResult r = kivtest::Run({"xsetroot", "-display", server.display(), "-solid", "red"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    kivsim::SetScreenBackEnd(backEnd);

    CaptureOptions options;
    options.disable_effects = false;
    std::unique_ptr<ScreenCapturer> capturer = CreateScreenCapturer(options);
    capturer->region = DesktopRect::MakeXYWH(8, 8, 64, 32);
    struct Collector : DesktopCapturer::Callback {
        std::unique_ptr<DesktopFrame> frame;
        SharedMemory* CreateSharedMemory(std::size_t) override { return nullptr; }
        void OnCaptureCompleted(DesktopFrame* f) override { frame.reset(f); }
    } collector;
    capturer->Start(&collector);
    capturer->Capture(DesktopRegion());
    ASSERT_TRUE(collector.frame);
    ASSERT_EQ(collector.frame->size().width(), 64);

    std::vector<uint8_t> yPlane(64 * 32), uPlane(32 * 16), vPlane(32 * 16);
    ASSERT_EQ(0, libyuv::ARGBToI420(collector.frame->data(), collector.frame->stride(), yPlane.data(), 64, uPlane.data(), 32,
                                    vPlane.data(), 32, 64, 32));
    // Pure red in limited-range BT.601: Y is 16 + 66 * 255 / 256, about 82, U about 90 and V about
    // 240. With red and blue swapped, U would be near 240 instead. The tolerance of 1 allows for
    // rounding.
    EXPECT_NEAR(yPlane[100], 82, 1);
    EXPECT_NEAR(uPlane[10], 90, 1);
    EXPECT_NEAR(vPlane[10], 240, 1);

    ScreenCapturer::ScreenList screens;
    capturer->GetScreenList(&screens);
    EXPECT_EQ(screens.size(), 1u);
    // Frame and capturer are released while the back end is still installed; TearDown resets the
    // screen afterwards.
    collector.frame.reset();
    capturer.reset();
}

TEST_F(X11ScreenTest, TheCursorComesFromTheServer) {
    kivsim::CursorState state;
    ASSERT_TRUE(backEnd->Cursor(&state));
    EXPECT_GT(state.shapeId, 0);
    kivsim::CursorShape shape;
    // The id from the cursor state is what fetches the picture, which has one colour entry a
    // pixel.
    ASSERT_TRUE(backEnd->Shape(state.shapeId, &shape));
    EXPECT_GT(shape.width, 0);
    EXPECT_EQ(shape.color.size(), static_cast<std::size_t>(shape.width) * shape.height);
}
