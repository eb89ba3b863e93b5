// The camera callback's conversion of one 1280 x 720 bottom-up RGB24 frame to mirrored I420:
// the grabber callback (conversion and mirror in one pass) and the bare conversion, against
// libyuv's RGB24ToI420 (bottom-up) followed by I420Mirror, in the same run. The ratio printed
// at the end is ours / libyuv's in frames per second (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <cstdio>
#include <vector>

#include "RateReporter.h"
#include "framework/AVCapture/VideoFrameConvert.h"
#include "framework/AVCapture/VideoSampleGrabberCallback.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr size_t kPlane = static_cast<size_t>(kWidth) * kHeight;

std::vector<uint8_t> Frame() {
    std::vector<uint8_t> bgr(kPlane * 3);
    for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>((i * 131) >> 7);
    return bgr;
}

void BM_KivCallback(benchmark::State& state) {
    std::vector<uint8_t> bgr = Frame();
    AVParam param;
    param.video.iWidth = kWidth;
    param.video.iHeight = kHeight;
    CVideoSampleGrabberCallback callback(param);
    for (auto _ : state) {
        benchmark::DoNotOptimize(callback.BufferCB(0, bgr.data(), static_cast<long>(bgr.size())));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_KivConvert(benchmark::State& state) {
    std::vector<uint8_t> bgr = Frame();
    std::vector<uint8_t> out(kPlane * 3 / 2);
    for (auto _ : state) {
        CameraRgb24ToMirroredI420(bgr.data(), kWidth, kHeight, out.data(), out.data() + kPlane,
                                  out.data() + kPlane * 5 / 4);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibyuvConvertMirror(benchmark::State& state) {
    std::vector<uint8_t> bgr = Frame();
    std::vector<uint8_t> flipped(kPlane * 3 / 2), out(kPlane * 3 / 2);
    uint8_t* fy = flipped.data();
    uint8_t* fu = fy + kPlane;
    uint8_t* fv = fu + kPlane / 4;
    uint8_t* y = out.data();
    uint8_t* u = y + kPlane;
    uint8_t* v = u + kPlane / 4;
    const int cw = kWidth / 2;
    for (auto _ : state) {
        libyuv::RGB24ToI420(bgr.data(), kWidth * 3, fy, kWidth, fu, cw, fv, cw, kWidth, -kHeight);
        libyuv::I420Mirror(fy, kWidth, fu, cw, fv, cw, y, kWidth, u, cw, v, cw, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KivCallback)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KivConvert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvConvertMirror)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kivbench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double libyuv = reporter.Rate("BM_LibyuvConvertMirror", "", 1);
    const double callback = reporter.Rate("BM_KivCallback", "", 1);
    const double convert = reporter.Rate("BM_KivConvert", "", 1);
    std::printf("\n1280x720 RGB24 to mirrored I420, frames per second (ratio above 1: ours is faster)\n");
    std::printf("%-28s %12.1f\n", "libyuv RGB24ToI420+Mirror", libyuv);
    std::printf("%-28s %12.1f   ratio %.3f\n", "kiv callback", callback, libyuv > 0 ? callback / libyuv : 0.0);
    std::printf("%-28s %12.1f   ratio %.3f\n", "kiv conversion", convert, libyuv > 0 ? convert / libyuv : 0.0);
    benchmark::Shutdown();
    return 0;
}
