// The camera's conversion of one 1280 x 720 bottom-up RGB24 frame to mirrored I420, on every
// path this processor runs and through the grabber callback, against libyuv's RGB24ToI420
// (bottom-up) followed by I420Mirror, in the same run. Repeats are interleaved (each of ours,
// then libyuv, again and again); each repeat times a batch of frames in thread CPU time, and the
// table gives the median and range of time per frame and of ours ÷ libyuv (below 1: ours is
// faster), with the load before and after.
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Repeats.h"
#include "framework/AVCapture/VideoFrameConvert.h"
#include "framework/AVCapture/VideoSampleGrabberCallback.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr size_t kPlane = static_cast<size_t>(kWidth) * kHeight;

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char* PathName(CameraConvertPath path) {
    switch (path) {
        case CameraConvertPath::kScalar: return "kiv conversion, scalar";
        case CameraConvertPath::kSse2: return "kiv conversion, SSE2";
        case CameraConvertPath::kAvx2: return "kiv conversion, AVX2";
    }
    return "?";
}

struct Contender {
    std::string name;
    std::function<void()> frame;
    std::vector<double> microseconds;  // per frame, one entry per repeat
    std::vector<double> ratios;        // ÷ libyuv's time in the same repeat
};

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    constexpr int kFrames = 200;
    std::vector<uint8_t> bgr(kPlane * 3);
    for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>((i * 131) >> 7);
    std::vector<uint8_t> out(kPlane * 3 / 2), flipped(kPlane * 3 / 2);
    uint8_t* y = out.data();
    uint8_t* u = y + kPlane;
    uint8_t* v = u + kPlane / 4;
    uint8_t* fy = flipped.data();
    uint8_t* fu = fy + kPlane;
    uint8_t* fv = fu + kPlane / 4;
    const int cw = kWidth / 2;

    AVParam param;
    param.video.iWidth = kWidth;
    param.video.iHeight = kHeight;
    CVideoSampleGrabberCallback callback(param);

    Contender libyuv{"libyuv RGB24ToI420+I420Mirror", [&] {
                         libyuv::RGB24ToI420(bgr.data(), kWidth * 3, fy, kWidth, fu, cw, fv, cw, kWidth, -kHeight);
                         libyuv::I420Mirror(fy, kWidth, fu, cw, fv, cw, y, kWidth, u, cw, v, cw, kWidth, kHeight);
                     }, {}, {}};
    std::vector<Contender> ours;
    for (CameraConvertPath path : CameraConvertPaths()) {
        ours.push_back({PathName(path), [&, path] { CameraRgb24ToMirroredI420(bgr.data(), kWidth, kHeight, y, u, v, path); },
                        {}, {}});
    }
    ours.push_back({"kiv grabber callback (fastest)",
                    [&] { callback.BufferCB(0, bgr.data(), static_cast<long>(bgr.size())); }, {}, {}});

    auto time = [&](Contender& c) {
        c.frame();  // warm
        const double start = ThreadSeconds();
        for (int i = 0; i < kFrames; ++i) c.frame();
        const double us = (ThreadSeconds() - start) / kFrames * 1e6;
        c.microseconds.push_back(us);
        return us;
    };
    const std::string loadBefore = kivbench::LoadLine();
    for (int r = 0; r < repeats; ++r) {
        std::vector<double> times;
        for (Contender& c : ours) times.push_back(time(c));
        const double peer = time(libyuv);
        for (size_t i = 0; i < ours.size(); ++i) ours[i].ratios.push_back(peer > 0 ? times[i] / peer : 0);
    }
    const std::string loadAfter = kivbench::LoadLine();

    std::printf("1280x720 RGB24 to mirrored I420: %d interleaved repeats of %d frames, thread CPU time\n", repeats,
                kFrames);
    std::printf("before: %s\nafter:  %s\n", loadBefore.c_str(), loadAfter.c_str());
    std::printf("%-34s %28s %28s\n", "", "us per frame, median [range]", "time / libyuv, median [range]");
    std::printf("%-34s %28s\n", libyuv.name.c_str(), kivbench::Show(kivbench::SpreadOf(libyuv.microseconds), "%.1f").c_str());
    for (const Contender& c : ours) {
        std::printf("%-34s %28s %28s\n", c.name.c_str(), kivbench::Show(kivbench::SpreadOf(c.microseconds), "%.1f").c_str(),
                    kivbench::Show(kivbench::SpreadOf(c.ratios)).c_str());
    }
    return 0;
}
