// The screen source, per frame at 1280×720 and 1920×1080 on the simulated screen: the GDI
// capture with change detection (screen unchanged, and changed everywhere), the cursor
// composition, and the BGRA→I420 conversion; the frames per second that leaves against the
// 20 per second a capture is configured with. Then, under Xvfb, the CPU per second of our
// capture → x264 at 20 per second against `ffmpeg -f x11grab -framerate 20 … -c:v libx264
// -preset superfast -tune zerolatency -threads 1 -f null -` for the same time.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_capture/DesktopAndCursorComposer.h"
#include "desktop_capture/DesktopCapturer.h"
#include "desktop_capture/MouseCursorMonitor.h"
#include "peers/XvfbServer.h"
#include "framework/AVCapture/DesktopCapture.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "platform/Screen.h"
#include "support/TestSupport.h"

using namespace webrtc;

namespace {

// Sets our capture rate, ffmpeg's -framerate and the divisor of the frames-per-second table, so
// one change moves both sides of the comparison together.
constexpr int kConfiguredFps = 20;
constexpr int kCpuSeconds = 5;

// Owns the frame it was handed last. Each new frame destroys the one before it, so a pointer taken
// from frame is good only until the next capture completes.
struct Sink : DesktopCapturer::Callback {
    std::unique_ptr<DesktopFrame> frame;
    SharedMemory* CreateSharedMemory(std::size_t) override { return nullptr; }
    void OnCaptureCompleted(DesktopFrame* f) override {
        frame.reset();
        frame.reset(f);
    }
};

// The screen layout is shared state: each call resets it and sets up one display of w by h at the
// origin, replacing what an earlier capturer was given. The region equals that display, so a
// capture covers all of it.
std::unique_ptr<ScreenCapturer> Capturer(int w, int h) {
    kivsim::ResetScreen();
    kivsim::SetDisplays({kivsim::Display(0, 0, w, h)});
    CaptureOptions options;
    options.disable_effects = false;
    std::unique_ptr<ScreenCapturer> capturer = CreateScreenCapturer(options);
    capturer->region = DesktopRect::MakeWH(w, h);
    return capturer;
}

// Capture and change detection; `changed` repaints the whole screen before every frame (the
// painting is left out of the time).
void BM_Capture(benchmark::State& state, bool changed) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::unique_ptr<ScreenCapturer> capturer = Capturer(w, h);
    Sink sink;
    capturer->Start(&sink);
    uint32_t colour = 0xFF102030;
    for (auto _ : state) {
        if (changed) {
            state.PauseTiming();
            // The XOR flips the three low bytes and keeps the top one, so the fill alternates
            // between 0xFFEFDFCF and 0xFF102030 and every pixel differs from the previous frame.
            kivsim::FillScreen(0, 0, w, h, colour ^= 0x00FFFFFF);
            state.ResumeTiming();
        }
        capturer->Capture(DesktopRegion());
        benchmark::DoNotOptimize(sink.frame.get());
    }
    // Releases the last frame while the capturer that delivered it still exists.
    sink.frame.reset();
    // One item is one frame. The library turns this into the items_per_second counter, which
    // Reporter reads for its table; without UseRealTime that rate is per CPU second of the
    // benchmark's thread, not per wall second.
    state.SetItemsProcessed(state.iterations());
}
void BM_CaptureUnchanged(benchmark::State& state) { BM_Capture(state, false); }
void BM_CaptureChanged(benchmark::State& state) { BM_Capture(state, true); }

// The same capture with the cursor composed in and taken out again.
void BM_CaptureWithCursor(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // After release() nothing in this function frees the capturer or the cursor monitor; the
    // composer has to own both.
    DesktopAndCursorComposer composer(Capturer(w, h).release(), MouseCursorMonitor::CreateForScreen(0).release());
    // Placed after Capturer has reset the screen, and in the middle of it (640, 360 at 1280x720),
    // so that the cursor falls inside the captured frame.
    kivsim::SetCursor({true, w / 2, h / 2, 1});
    Sink sink;
    composer.Start(&sink);
    for (auto _ : state) {
        composer.Capture(DesktopRegion());
        benchmark::DoNotOptimize(sink.frame.get());
    }
    sink.frame.reset();
    state.SetItemsProcessed(state.iterations());
}

void BM_ArgbToI420(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    std::vector<uint8_t> argb(static_cast<std::size_t>(w) * h * 4, 0x80), i420(static_cast<std::size_t>(w) * h * 3 / 2);
    for (auto _ : state) {
        // The three planes lie back to back in one buffer. At 1280x720, Y starts at 0, U at 921600
        // and V at 1152000, and the buffer ends at 1382400. Halving w for the chroma strides is
        // exact only for even sizes, as both registered ones are.
        libyuv::ARGBToI420(argb.data(), w * 4, i420.data(), w, i420.data() + w * h, w / 2, i420.data() + w * h * 5 / 4,
                           w / 2, w, h);
        benchmark::DoNotOptimize(i420.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CaptureUnchanged)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureChanged)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureWithCursor)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArgbToI420)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// User plus system time. RUSAGE_SELF covers all threads of this process; RUSAGE_CHILDREN counts a
// child only once it has ended and been waited for.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds per wall second of our screen → x264 on the X display, and the frames encoded.
struct CpuRun {
    // Zero here together with zero frames also stands for a run that failed.
    double cpuPerSecond = 0;
    int frames = 0;
};

// Ends the chain after the encoder: it counts PushData calls, whatever a buffer holds, and drops
// the data.
class CountingSink : public CSink {
public:
    int StartSink() override { return 0; }
    int StopSink() override { return 0; }
    int PushData(std::shared_ptr<CCharBuffer>) override {
        ++buffers;
        return 0;
    }
    void CloseRTMPSocket() override {}
    std::atomic<int> buffers{0};
};

// Both clocks start before the capture does and are read after the encoder is shut down, so
// start-up and teardown count in the CPU time and in the wall time alike.
CpuRun OursOnX11(int w, int h) {
    auto encoder = std::make_shared<CVideoEncodeProcessor>();
    auto sink = std::make_shared<CountingSink>();
    encoder->AddSink(sink);
    AVParam p;
    p.video.iWidth = w;
    p.video.iHeight = h;
    p.video.iFps = kConfiguredFps;
    p.video.iDesktopSourceId = 0;
    p.bIsDesktop = true;
    videocapturemodule::CDesktopCapture capture;
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    if (capture.StartCapture(&p) != 0 || encoder->Init(&p) != 0) return {};
    // Attached only after Init has succeeded, so no frame reaches an encoder that is not set up.
    capture.AddProcessor(encoder);
    // Serves as a sleep until five seconds after t0; the ten-second limit is only an upper bound.
    kivtest::WaitUntil([&] { return std::chrono::steady_clock::now() - t0 >= std::chrono::seconds(kCpuSeconds); },
                       std::chrono::seconds(kCpuSeconds * 2));
    // The source of frames stops before the encoder is torn down.
    capture.StopCapture();
    encoder->UnInit();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // For example, 1.5 CPU seconds over 5.2 wall seconds give 0.288, which main prints as 288.5 ms
    // per second.
    return {(CpuSeconds(RUSAGE_SELF) - cpu0) / wall, sink->buffers.load()};
}

// Xvfb is still running at both readings, so its CPU is not in this difference, just as
// RUSAGE_SELF leaves it out of ours.
CpuRun FfmpegOnX11(const std::string& display, int w, int h) {
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    kivtest::RunResult r = kivtest::Run(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "1", "-framerate",
         std::to_string(kConfiguredFps), "-video_size", std::to_string(w) + "x" + std::to_string(h), "-i", display,
         "-t", std::to_string(kCpuSeconds), "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency",
         "-threads", "1", "-f", "null", "-"},
        std::chrono::seconds(kCpuSeconds * 4));
    if (r.exitCode != 0) return {};
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The frame count is the nominal 5 x 20 = 100, not a figure read from ffmpeg.
    return {(CpuSeconds(RUSAGE_CHILDREN) - cpu0) / wall, kCpuSeconds * kConfiguredFps};
}

// Prints the usual console lines and also keeps each run's frame rate by name, for PrintFps to
// show after all benchmarks are done. The map sorts by name, so the table does not follow the
// order of the runs.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) m_fps[run.benchmark_name()] = it->second.value;
        }
    }
    void PrintFps() const {
        std::printf("\nFrames per second each step allows, against the configured %d per second\n", kConfiguredFps);
        std::printf("%-40s %12s %10s\n", "step", "frames/s", "ratio");
        // A step at 500 frames per second shows a ratio of 25.0; below 1 that step alone could not
        // keep up with the configured rate.
        for (const auto& [name, fps] : m_fps) std::printf("%-40s %12.1f %10.1f\n", name.c_str(), fps, fps / kConfiguredFps);
    }

private:
    std::map<std::string, double> m_fps;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintFps();

    kivtest::TempDir dir;
    XvfbServer server;
    // The per-frame table is already printed by now; only the comparison is lost, and the exit
    // code says so.
    if (!server.Start(dir)) {
        std::printf("\nXvfb did not start: no CPU comparison\n");
        return 1;
    }
    kivtest::Run({"xsetroot", "-display", server.display(), "-solid", "#406080"});
    kivsim::ResetScreen();
    kivsim::SetScreenBackEnd(kivsim::MakeX11ScreenBackEnd(server.display()));
    const int w = XvfbServer::kWidth, h = XvfbServer::kHeight;
    // The two runs follow one another, so they do not compete for the processor.
    const CpuRun ours = OursOnX11(w, h);
    const CpuRun theirs = FfmpegOnX11(server.display(), w, h);
    kivsim::ResetScreen();
    std::printf("\nCPU per second of screen capture → x264 on Xvfb at %dx%d, %d per second, %d s\n", w, h,
                kConfiguredFps, kCpuSeconds);
    std::printf("%-10s %14s %10s\n", "", "cpu ms / s", "buffers");
    std::printf("%-10s %14.1f %10d\n", "ours", ours.cpuPerSecond * 1000, ours.frames);
    std::printf("%-10s %14.1f %10d\n", "ffmpeg", theirs.cpuPerSecond * 1000, theirs.frames);
    // A ratio of 0.000 means that a run failed, not that ours cost nothing.
    std::printf("ratio ours / ffmpeg: %.3f\n", theirs.cpuPerSecond > 0 ? ours.cpuPerSecond / theirs.cpuPerSecond : 0.0);
    benchmark::Shutdown();
    return 0;
}
