// Frames per second of the video encoder (x264 as the encoder opens it, one thread) at 640 x 480
// and 1280 x 720, against `ffmpeg -f rawvideo ... -c:v libx264 -preset superfast -tune
// zerolatency -threads 1 -f null -` on the same numbered pictures, in the same run. ffmpeg's
// rate comes from its own -benchmark real time (reading the raw file included). The ratio
// printed at the end is ours / ffmpeg's (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RateReporter.h"
#include "common/KIVDataBuffer.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "support/NumberedFrames.h"
#include "support/TestSupport.h"

namespace {

// Both benchmarks encode this many pictures per iteration and multiply by it when they report
// items, so the two rates stay comparable if it changes.
constexpr int kFrames = 200;

// Accepts each encoded buffer and drops it, so the timed loop carries no cost for writing or
// sending the stream.
struct NullSink : CSink {
    int StartSink() override { return 0; }
    int StopSink() override { return 0; }
    int PushData(std::shared_ptr<CCharBuffer>) override { return 0; }
    void CloseRTMPSocket() override {}
};

// Builds the whole clip in memory before any timing starts. At 1280x720 an I420 picture takes 1280
// * 720 * 3 / 2 = 1,382,400 bytes, so 200 of them hold about 276 MB.
std::vector<std::shared_ptr<CKIVDataBuffer>> Pictures(int width, int height) {
    std::vector<std::shared_ptr<CKIVDataBuffer>> pictures;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> frame = kivtest::MakeNumberedI420(width, height, i);
        auto b = std::make_shared<CKIVDataBuffer>(static_cast<int>(frame.size()));
        std::memcpy(b->m_pData, frame.data(), frame.size());
        // BM_FfmpegX264 copies exactly m_iSize bytes per picture into its raw file, so this must
        // be the payload length.
        b->m_iSize = static_cast<int>(frame.size());
        pictures.push_back(b);
    }
    return pictures;
}

void BM_KivEncoder(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    auto pictures = Pictures(width, height);
    for (auto _ : state) {
        // A new encoder per iteration puts its opening and its destruction inside the measured
        // time, while the pictures are shared by all iterations.
        CVideoEncodeProcessor encoder;
        encoder.AddSink(std::make_shared<NullSink>());
        AVParam p;
        p.video.iWidth = width;
        p.video.iHeight = height;
        if (encoder.Init(&p) != 0) {
            state.SkipWithError("the encoder did not open");
            return;
        }
        for (const auto& picture : pictures) encoder.PushData(picture);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FfmpegX264(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    kivtest::TempDir dir;
    std::string raw;
    // Raw video has no headers: ffmpeg cuts the file into pictures purely by the -s and -pix_fmt
    // given below, so the pictures must lie back to back without padding.
    for (const auto& picture : Pictures(width, height)) raw.append(reinterpret_cast<char*>(picture->m_pData), picture->m_iSize);
    const std::string path = dir.File("frames.yuv");
    kivtest::WriteFile(path, raw);
    double seconds = 0;
    for (auto _ : state) {
        auto r = kivtest::Run({"ffmpeg", "-nostdin", "-hide_banner", "-benchmark", "-f", "rawvideo", "-pix_fmt",
                               "yuv420p", "-s", kivtest::Fmt("%dx%d", width, height), "-r", "20", "-i", path, "-c:v",
                               "libx264", "-preset", "superfast", "-tune", "zerolatency", "-threads", "1", "-f", "null",
                               "-"});
        const size_t at = r.output.find("rtime=");
        if (r.exitCode != 0 || at == std::string::npos) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        // Skips the six characters of "rtime=", and atof stops at the first non-numeric character:
        // "rtime=1.250s" gives 1.25.
        seconds = std::atof(r.output.c_str() + at + 6);
        state.SetIterationTime(seconds);
    }
    // With manual time the rate is items over the summed rtime: 3 iterations make 600 items, and
    // 1.5 s in total would give 400 frames per second.
    state.SetItemsProcessed(state.iterations() * kFrames);
}

BENCHMARK(BM_KivEncoder)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->MinTime(2);
// UseManualTime makes SetIterationTime count instead of the library's own clock, which would
// include starting the process.
BENCHMARK(BM_FfmpegX264)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kivbench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nx264 frames per second, one thread (ratio above 1: ours is faster)\n");
    std::printf("%10s %12s %12s %8s\n", "size", "kiv", "ffmpeg", "ratio");
    // These strings are the Args values joined by a slash, so a size added to the registrations
    // needs its entry here too.
    for (const char* args : {"640/480", "1280/720"}) {
        const double ours = reporter.Rate("BM_KivEncoder", args, 1);
        const double theirs = reporter.Rate("BM_FfmpegX264", args, 1);
        // Without an ffmpeg rate the ratio prints as 0 instead of dividing by zero.
        std::printf("%10s %12.1f %12.1f %8.3f\n", args, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
