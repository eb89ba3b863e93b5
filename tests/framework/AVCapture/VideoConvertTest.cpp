// The camera's RGB24 to I420 conversion with its mirror, checked by its worked values, against
// libyuv, and the grabber callback around it in camera and desktop mode.
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "framework/AVCapture/VideoCaptureTimings.h"
#include "framework/AVCapture/VideoFrameConvert.h"
#include "framework/AVCapture/VideoSampleGrabberCallback.h"
#include "support/ForwardingProcessor.h"
#include "support/TestSupport.h"

namespace {

TEST(VideoConvert, WorkedPixelValues) {
    struct Case {
        const char* name;
        int b, g, r;
        Yuv expected;
    } cases[] = {
        {"red", 0, 0, 255, {82, 90, 240}},
        {"green", 0, 255, 0, {144, 54, 34}},
        {"blue", 255, 0, 0, {41, 240, 110}},
        {"black", 0, 0, 0, {16, 128, 128}},
        {"white", 255, 255, 255, {235, 128, 128}},
    };
    for (const Case& c : cases) {
        const Yuv got = Rgb24PixelToYuv(c.b, c.g, c.r);
        EXPECT_EQ(got.y, c.expected.y) << c.name;
        EXPECT_EQ(got.u, c.expected.u) << c.name;
        EXPECT_EQ(got.v, c.expected.v) << c.name;
    }
}

const char* PathName(CameraConvertPath path) {
    switch (path) {
        case CameraConvertPath::kScalar: return "scalar";
        case CameraConvertPath::kSse2: return "SSE2";
        case CameraConvertPath::kAvx2: return "AVX2";
    }
    return "?";
}

// A 4 x 2 bottom-up image: the output is top-down and mirrored; chroma comes from the even
// columns, V from the top row and U from the second.
TEST(VideoConvert, OrientationMirrorAndChromaSites) {
    for (CameraConvertPath path : CameraConvertPaths()) {
        SCOPED_TRACE(PathName(path));
        // Input rows bottom first. Top row (second in memory): red, green, blue, white.
        // Bottom row (first in memory): black, white, red, green.
        const uint8_t bgr[] = {
            0, 0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0,  // bottom
            0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255,  // top
        };
        uint8_t y[8], u[2], v[2];
        ASSERT_TRUE(CameraRgb24ToMirroredI420(bgr, 4, 2, y, u, v, path));
        const uint8_t yExpected[] = {235, 41, 144, 82, /* bottom, mirrored */ 144, 82, 235, 16};
        EXPECT_EQ(std::vector<uint8_t>(y, y + 8), std::vector<uint8_t>(yExpected, yExpected + 8));
        // V from the top row's columns 0 (red) and 2 (blue), mirrored: blue first.
        EXPECT_EQ(v[0], 110);
        EXPECT_EQ(v[1], 240);
        // U from the bottom row's columns 0 (black) and 2 (red), mirrored: red first.
        EXPECT_EQ(u[0], 90);
        EXPECT_EQ(u[1], 128);

        uint8_t big[64 * 64 * 2];
        for (auto [w, h] : {std::pair{3, 2}, std::pair{4, 3}, std::pair{0, 2}, std::pair{-4, 2}}) {
            EXPECT_FALSE(CameraRgb24ToMirroredI420(bgr, w, h, big, big, big, path)) << w << "x" << h;
        }
        EXPECT_FALSE(CameraRgb24ToMirroredI420(nullptr, 4, 2, y, u, v, path));
    }
}

// Every pixel follows the rule exactly on every path the processor runs, whatever the width
// (whole vectors, a remainder, chunks of the row), on random pixels and the extremes.
TEST(VideoConvert, EveryPixelFollowsTheRule) {
    for (CameraConvertPath path : CameraConvertPaths()) {
        SCOPED_TRACE(PathName(path));
        unsigned seed = 12345;
        auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (auto [w, h] : {std::pair{2, 2}, std::pair{18, 4}, std::pair{34, 2}, std::pair{270, 6}, std::pair{530, 4},
                            std::pair{1282, 2}}) {
            SCOPED_TRACE(kivtest::Fmt("%dx%d", w, h));
            std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
            for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>(i % 7 == 0 ? 255 * (i % 2) : next());
            const size_t plane = static_cast<size_t>(w) * h;
            std::vector<uint8_t> out(plane * 3 / 2);
            uint8_t* y = out.data();
            uint8_t* u = y + plane;
            uint8_t* v = u + plane / 4;
            ASSERT_TRUE(CameraRgb24ToMirroredI420(bgr.data(), w, h, y, u, v, path));
            int wrong = 0;
            std::string first;
            auto note = [&](const char* plane, int r, int c, int got, int want) {
                ++wrong;
                if (first.empty()) first = kivtest::Fmt("%s at row %d column %d: %d, not %d", plane, r, c, got, want);
            };
            for (int r = 0; r < h; ++r) {
                for (int c = 0; c < w; ++c) {
                    const uint8_t* p = &bgr[(static_cast<size_t>(h - 1 - r) * w + c) * 3];
                    const Yuv e = Rgb24PixelToYuv(p[0], p[1], p[2]);
                    const int gotY = y[static_cast<size_t>(r) * w + (w - 1 - c)];
                    if (gotY != e.y) note("Y", r, c, gotY, e.y);
                    if (c % 2 == 0) {
                        // Pointer and index apart: g++ 12 with UBSan at -O0 reads `(a ? p : q)[i]` wrongly.
                        const uint8_t* plane = r % 2 == 0 ? v : u;
                        const size_t at = static_cast<size_t>(r / 2) * (w / 2) + (w / 2 - 1 - c / 2);
                        const uint8_t got = plane[at];
                        if (got != (r % 2 == 0 ? e.v : e.u)) note(r % 2 == 0 ? "V" : "U", r, c, got, r % 2 == 0 ? e.v : e.u);
                    }
                }
            }
            EXPECT_EQ(wrong, 0) << first;
        }
    }
}

// Smooth generated frames: luma as libyuv's RGB24ToI420 + I420Mirror gives it within 1, chroma
// (one sample against libyuv's 2 x 2 average) within 3.
TEST(VideoConvert, AgreesWithLibyuv) {
    for (auto [w, h] : {std::pair{64, 48}, std::pair{640, 480}, std::pair{1280, 720}}) {
        SCOPED_TRACE(kivtest::Fmt("%dx%d", w, h));
        std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                uint8_t* p = &bgr[(static_cast<size_t>(r) * w + c) * 3];
                p[0] = static_cast<uint8_t>(c * 255 / w);
                p[1] = static_cast<uint8_t>(r * 255 / h);
                p[2] = static_cast<uint8_t>(((c + r) * 255) / (w + h));
            }
        }
        const size_t plane = static_cast<size_t>(w) * h;
        std::vector<uint8_t> ours(plane * 3 / 2), flipped(plane * 3 / 2), theirs(plane * 3 / 2);
        ASSERT_TRUE(CameraRgb24ToMirroredI420(bgr.data(), w, h, ours.data(), ours.data() + plane,
                                              ours.data() + plane * 5 / 4));
        uint8_t* fy = flipped.data();
        uint8_t* fu = fy + plane;
        uint8_t* fv = fu + plane / 4;
        // A negative height reads the image bottom-up.
        ASSERT_EQ(libyuv::RGB24ToI420(bgr.data(), w * 3, fy, w, fu, w / 2, fv, w / 2, w, -h), 0);
        uint8_t* ty = theirs.data();
        uint8_t* tu = ty + plane;
        uint8_t* tv = tu + plane / 4;
        ASSERT_EQ(libyuv::I420Mirror(fy, w, fu, w / 2, fv, w / 2, ty, w, tu, w / 2, tv, w / 2, w, h), 0);
        int worstLuma = 0;
        int worstChroma = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const int d = std::abs(ours[i] - theirs[i]);
            (i < plane ? worstLuma : worstChroma) = std::max(i < plane ? worstLuma : worstChroma, d);
        }
        EXPECT_LE(worstLuma, 1);
        EXPECT_LE(worstChroma, 3);
    }
}

class CollectingProcessor : public kivtest::ForwardingProcessor {
public:
    CollectingProcessor()
        : ForwardingProcessor([this](const std::shared_ptr<CKIVDataBuffer>& data) {
              std::lock_guard<std::mutex> lock(m_mutex);
              pictures.push_back(data);
          }) {}
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return pictures.size();
    }
    std::vector<std::shared_ptr<CKIVDataBuffer>> pictures;

private:
    std::mutex m_mutex;
};

class CountingElement : public CKIVElement {
public:
    int PushData(std::shared_ptr<CKIVDataBuffer>) override { return ++count, 0; }
    int count = 0;
};

AVParam ParamOf(int w, int h, bool desktop) {
    AVParam p;
    p.video.iWidth = w;
    p.video.iHeight = h;
    p.bIsDesktop = desktop;
    return p;
}

// Camera mode: frames of the right length reach the preview, then the encoder, as mirrored
// I420 pictures of the capture size; wrong lengths and missing buffers are refused; a snapshot
// is never taken from camera frames.
TEST(VideoSampleGrabberCallback, CameraFrames) {
    CVideoSampleGrabberCallback callback(ParamOf(4, 2, false));
    auto processor = std::make_shared<CollectingProcessor>();
    auto preview = std::make_shared<CountingElement>();
    std::vector<BYTE> frame(4 * 2 * 3, 0);
    EXPECT_EQ(callback.BufferCB(0, frame.data(), 24), S_OK) << "no target: nothing to do";
    callback.SetProcessor(processor);
    callback.SetPreview(preview);
    kivtest::TempDir dir;
    callback.GrabOneFrame(dir.File("camera.jpg"));
    frame[0] = 255;  // bottom-left pixel blue: after flip and mirror, bottom-right
    EXPECT_EQ(callback.BufferCB(0, frame.data(), 24), S_OK);
    EXPECT_EQ(callback.BufferCB(0, frame.data(), 23), -1);
    EXPECT_EQ(callback.BufferCB(0, frame.data(), 32), -1);
    EXPECT_EQ(callback.BufferCB(0, nullptr, 24), E_POINTER);
    ASSERT_EQ(processor->Count(), 1u);
    EXPECT_EQ(preview->count, 1);
    const auto& picture = *processor->pictures[0];
    EXPECT_EQ(picture.m_iSize, 12);
    EXPECT_EQ(picture.m_videoParam.iWidth, 4);
    EXPECT_EQ(picture.m_videoParam.iHeight, 2);
    EXPECT_EQ(picture.m_pData[7], 41);
    EXPECT_EQ(picture.m_pData[4], 16);
    EXPECT_TRUE(kivtest::ReadFile(dir.File("camera.jpg")).empty());

    for (auto [w, h] : {std::pair{5, 4}, std::pair{4, 5}, std::pair{0, 0}, std::pair{8000, 8000}}) {
        CVideoSampleGrabberCallback odd(ParamOf(w, h, false));
        std::vector<BYTE> any(64);
        EXPECT_EQ(odd.BufferCB(0, any.data(), static_cast<long>(w) * h * 3), E_POINTER) << w << "x" << h;
    }
}

// Desktop mode: the first frame never reaches the encoder, the second does; a snapshot is the
// next converted frame as a JPEG ffprobe reads at the capture size.
TEST(VideoSampleGrabberCallback, DesktopFramesAndSnapshot) {
    VideoCaptureTimings timings;
    timings.firstDesktopFrameDelayMs = 0;
    VideoCaptureTimings::SetForTest(timings);
    constexpr int w = 64, h = 48;
    CVideoSampleGrabberCallback callback(ParamOf(w, h, true));
    auto processor = std::make_shared<CollectingProcessor>();
    callback.SetProcessor(processor);
    std::vector<BYTE> bgra(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<BYTE>(i % 4 == 3 ? 255 : (i * 7) & 0xFF);
    kivtest::TempDir dir;
    const std::string jpeg = dir.File("shot.jpg");

    EXPECT_EQ(callback.BufferCB(0, bgra.data(), w * h * 3), -1) << "a camera-sized frame";
    EXPECT_EQ(callback.BufferCB(0, bgra.data(), w * h * 4), S_OK);
    EXPECT_EQ(processor->Count(), 0u) << "the first desktop frame is dropped";
    callback.GrabOneFrame(jpeg);
    EXPECT_EQ(callback.BufferCB(0, bgra.data(), w * h * 4), S_OK);
    ASSERT_EQ(processor->Count(), 1u);
    EXPECT_EQ(processor->pictures[0]->m_iSize, w * h * 3 / 2);
    auto probe = kivtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                               "csv=p=0", jpeg});
    EXPECT_EQ(probe.output, kivtest::Fmt("mjpeg,%d,%d\n", w, h));

    // Disarmed after one picture; an empty path takes none.
    std::remove(jpeg.c_str());
    EXPECT_EQ(callback.BufferCB(0, bgra.data(), w * h * 4), S_OK);
    EXPECT_TRUE(kivtest::ReadFile(jpeg).empty());
    callback.GrabOneFrame("");
    EXPECT_EQ(callback.BufferCB(0, bgra.data(), w * h * 4), S_OK);
    EXPECT_EQ(processor->Count(), 3u);
    VideoCaptureTimings::SetForTest(VideoCaptureTimings{});
}

}  // namespace
