// CPU per second of live audio: one AAC 44.1 kHz stereo stream that ffmpeg publishes to nginx
// at its own pace (-re), played by our pull source, decoder and live player on a device of SDL's
// disk driver writing to /dev/null, against `ffmpeg -i rtmp://... -f s16le -ac 1 -ar 16000` into
// /dev/null on the same stream in the same run; one and eight plays of each kind. Both sides are
// measured from the publisher's start until it has sent the stream. Ours: this process's CPU
// (it runs nothing else meanwhile) less the watching thread's; ffmpeg: its /proc figures less
// what it spent before the publish. The ratio table at the end is ours / ffmpeg (below 1 is
// cheaper).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>

#include "common/KIVUtility.h"
#include "framework/AVPlay/AVRtmpRecvSource.h"
#include "framework/AVPlay/AudioLivePlayer.h"
#include "framework/AVProcessor/AudioDecodeProcessor.h"
#include "CpuFigures.h"
#include "peers/RtmpPeers.h"
#include "rtmp/RtmpTimings.h"

using namespace kivtest;
using kivbench::CpuSeconds;
using kivbench::CpuSecondsOf;
using kivbench::ThreadCpuSeconds;

namespace {

constexpr int kSeconds = 8;

struct Setup {
    NginxRtmpServer nginx;
    TempDir dir;
    std::string flv;
    bool ok = false;
};

Setup& Shared() {
    static Setup s;
    static bool once = [] {
        s.flv = s.dir.File("audio.flv");
        RunResult r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(kSeconds), "-c:a", "aac",
                           "-ar", "44100", "-ac", "2", "-b:a", "128k", "-f", "flv", s.flv},
                          std::chrono::seconds(120));
        s.ok = r.exitCode == 0 && s.nginx.Start();
        return s.ok;
    }();
    (void)once;
    return s;
}

struct Play {
    std::shared_ptr<CAVRtmpRecvSource> source = std::make_shared<CAVRtmpRecvSource>();
    std::shared_ptr<CAudioDecodeProcessor> decoder = std::make_shared<CAudioDecodeProcessor>();
    std::shared_ptr<CAudioLivePlayer> player = std::make_shared<CAudioLivePlayer>();
    bool Start(const RtmpParam& param) {
        if (source->Init(param, nullptr) != 0 || source->StartReceive() != 0) return false;
        decoder->SetSource(source);
        decoder->SetSink(player);
        decoder->StartProcess();
        return decoder->StartInPool(decoder) == 0;
    }
    void Stop() {
        decoder->StopProcess();
        source->StopReceive();
        decoder->Stop();
        decoder->WaitRunEnd(std::chrono::seconds(20));
        player->Stop();
    }
};

std::map<int, std::pair<double, double>> g_cpuPerAudioSecond;  // plays -> (ours, ffmpeg), per play
int g_run = 0;

void RunOnce(benchmark::State& state, int plays) {
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("nginx or the test stream could not be made");
        return;
    }
    RtmpTimings timings;
    timings.pullWaitMs = 500;
    RtmpTimings::SetForTest(timings);
    const std::string name = "audio" + std::to_string(++g_run);
    const std::string url = s.nginx.Url(name);
    RtmpParam param;
    KIVUtility::parse_rtmp_url(url, &param);

    std::vector<std::unique_ptr<Play>> ours;
    for (int i = 0; i < plays; ++i) {
        ours.push_back(std::make_unique<Play>());
        if (!ours.back()->Start(param)) {
            state.SkipWithError("our play did not start");
            return;
        }
    }
    std::vector<std::unique_ptr<Process>> theirs;
    for (int i = 0; i < plays; ++i) {
        theirs.push_back(std::make_unique<Process>());
        theirs.back()->Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url, "-f", "s16le",
                              "-ac", "1", "-ar", "16000", "-y", "/dev/null"});
    }
    if (!WaitUntil([&] { return kivbench::NginxPlays(s.nginx, name) >= 2 * plays; }, std::chrono::seconds(20))) {
        state.SkipWithError("the players did not all reach nginx");
        return;
    }
    // Both sides are measured from the publisher's start until it has sent the whole stream:
    // setting up before and tearing down after are not in the figures. The watching runs on this
    // thread in this process: its CPU (the publisher's start among it) is not the play path's.
    double ffmpegStart = 0;
    for (auto& p : theirs) ffmpegStart += CpuSecondsOf(p->pid());
    const double watchStart = ThreadCpuSeconds();
    const double cpuStart = CpuSeconds();
    const auto publishStart = std::chrono::steady_clock::now();
    Process publisher;
    publisher.Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", s.flv, "-c", "copy",
                     "-f", "flv", url});
    const int publisherExit = publisher.Wait(std::chrono::seconds(60));
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - publishStart).count();
    const double watchCpu = ThreadCpuSeconds() - watchStart;
    const double ourCpu = CpuSeconds() - cpuStart - watchCpu;
    double ffmpegCpu = -ffmpegStart;
    for (auto& p : theirs) ffmpegCpu += CpuSecondsOf(p->pid());
    for (auto& p : ours) p->Stop();
    for (auto& p : theirs) p->Stop();
    RtmpTimings::SetForTest(RtmpTimings{});
    if (publisherExit != 0) {
        state.SkipWithError("the publisher failed");
        return;
    }
    const double ours1 = ourCpu / span / plays, theirs1 = ffmpegCpu / span / plays;
    state.counters["our_cpu_per_audio_s"] = ours1;
    state.counters["ffmpeg_cpu_per_audio_s"] = theirs1;
    g_cpuPerAudioSecond[plays] = {ours1, theirs1};
}

void BM_PlayAacLive(benchmark::State& state) {
    for (auto _ : state) RunOnce(state, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_PlayAacLive)->ArgName("plays")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    kivbench::UseDiskAudioDriver();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nCPU seconds per second of audio and play, ours / ffmpeg (below 1 is cheaper)\n");
    std::printf("%-10s %14s %14s %10s\n", "plays", "ours", "ffmpeg", "ratio");
    for (const auto& [plays, r] : g_cpuPerAudioSecond) {
        std::printf("%-10d %14.5f %14.5f %10.3f\n", plays, r.first, r.second, r.second > 0 ? r.first / r.second : 0);
    }
    SDL_Quit();
    benchmark::Shutdown();
    return 0;
}
