// Live plays through the play manager, as kiv::live::StartMultiPlay runs them: each stream as a
// video play (RTMP client, decoder, display sink, software Direct3D into an 800 x 600 window) and
// an audio play (RTMP client, AAC decoder, live player on SDL's dummy driver), against as many
// `ffmpeg -i rtmp://... -f null -` decoders of the same stream (video and audio) in the same run,
// with one and with eight streams. ffmpeg publishes a 720p30 H.264 + AAC stream at its pace.
// Reported: CPU seconds per second of stream (ours: this process, minus the watching thread;
// ffmpeg: its /proc figures) and the presents per window. The delay from arrival to present is
// bench_video_play's.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "CpuFigures.h"
#include "common/ThreadPool.h"
#include "framework/LiveFarMgr.h"
#include "peers/RtmpPeers.h"
#include "platform/D3D9.h"
#include "platform/WinUser.h"

using namespace kivtest;
using namespace kivbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStreamSeconds = 12;

StreamSetup& Shared() {
    static StreamSetup s;
    static bool once = s.Prepare({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100", "-t", std::to_string(kStreamSeconds), "-c:v",
                                  "libx264", "-bf", "0", "-g", "30", "-preset", "veryfast", "-b:v", "2500k", "-c:a",
                                  "aac", "-ac", "2"},
                                 "720p30.flv");
    (void)once;
    return s;
}

Json::Value Request(const std::string& url) {
    Json::Value request(Json::objectValue);
    request["rtmpUrl"].append(url);
    return request;
}

struct Figures {
    double cpuPerSecond = 0;
    double presents = 0;  // per window (ours) or frames per decoder (ffmpeg)
};
std::map<int, std::pair<Figures, Figures>> g_results;  // streams -> (ours, ffmpeg)
int g_run = 0;

void RunOnce(benchmark::State& state, int streams) {
    StreamSetup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("nginx or the test stream could not be made");
        return;
    }
    const std::string name = "live" + std::to_string(++g_run);
    const std::string url = s.nginx.Url(name);
    std::vector<HWND> windows;
    for (int i = 0; i < streams; ++i) windows.push_back(kivsim::CreateHostWindow(800, 600));

    const double cpuStart = CpuSeconds();
    auto manager = std::make_unique<CLiveFarMgr>();
    for (HWND window : windows) {
        if (manager->StartMultiPlay(kiv::kMediaVideo, Request(url), static_cast<long long>(reinterpret_cast<UINT_PTR>(window))) < 1 ||
            manager->StartMultiPlay(kiv::kMediaAudio, Request(url), 0) < 1) {
            state.SkipWithError("our play did not start");
            return;
        }
    }
    FfmpegDecoders theirs;
    theirs.Start(streams, url, {}, s.dir, name);
    double watchStart = ThreadCpuSeconds();
    const bool allPlaying =
        WaitUntil([&] { return NginxPlays(s.nginx, name) >= 3 * streams; }, std::chrono::seconds(20));
    double watchCpu = ThreadCpuSeconds() - watchStart;
    if (!allPlaying) {
        state.SkipWithError("the plays did not all reach nginx");
        return;
    }
    const Clock::time_point publishStart = Clock::now();
    Process publisher;
    publisher.Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", s.flv, "-c", "copy",
                     "-f", "flv", url});
    const size_t enough = s.pictures > 30 ? s.pictures - 30 : s.pictures;
    Figures mine, ffmpeg;
    watchStart = ThreadCpuSeconds();
    theirs.Collect(enough, publishStart, ffmpeg.cpuPerSecond, ffmpeg.presents, std::chrono::seconds(60));
    const int publisherExit = publisher.Wait(std::chrono::seconds(60));
    watchCpu += ThreadCpuSeconds() - watchStart;
    const double span = std::chrono::duration<double>(Clock::now() - publishStart).count();
    manager->ClearRes();
    manager.reset();
    mine.cpuPerSecond = (CpuSeconds() - cpuStart - watchCpu) / span;
    theirs.Stop();
    for (HWND window : windows) {
        mine.presents += static_cast<double>(kivsim::GetDisplayCounters(window).presents) / streams;
        kivsim::DestroyHostWindow(window);
    }
    if (publisherExit != 0) {
        state.SkipWithError("the publisher failed");
        return;
    }
    state.counters["our_cpu_per_s"] = mine.cpuPerSecond;
    state.counters["ffmpeg_cpu_per_s"] = ffmpeg.cpuPerSecond;
    state.counters["our_presents"] = mine.presents;
    state.counters["ffmpeg_frames"] = ffmpeg.presents;
    g_results[streams] = {mine, ffmpeg};
}

void BM_LivePlay720p30(benchmark::State& state) {
    for (auto _ : state) RunOnce(state, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_LivePlay720p30)->ArgName("streams")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    CThreadPool::UnInstance();
    std::printf("\nOurs (video + audio play, display, player) / ffmpeg (decode only); CPU below 1 is cheaper\n");
    std::printf("%-8s %10s %14s %16s %12s %12s\n", "streams", "CPU ratio", "our CPU/s", "ffmpeg CPU/s", "presents",
                "ffmpeg frm");
    for (const auto& [streams, r] : g_results) {
        const Figures& o = r.first;
        const Figures& f = r.second;
        std::printf("%-8d %10.3f %14.3f %16.3f %12.0f %12.0f\n", streams,
                    f.cpuPerSecond > 0 ? o.cpuPerSecond / f.cpuPerSecond : 0, o.cpuPerSecond, f.cpuPerSecond,
                    o.presents, f.presents);
    }
    benchmark::Shutdown();
    return 0;
}
