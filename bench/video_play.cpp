// Live video plays from nginx into the software display: our road (RTMP client, decoder thread,
// display sink, Direct3D display into an 800 x 600 window) against `ffmpeg -i rtmp://... -an
// -f null -` decoders of the same stream in the same run, with one and with eight plays of each
// kind. ffmpeg publishes a 720p30 H.264 stream at its pace (-re -c copy).
// Reported: CPU seconds per second of stream (ours: this process, minus the watching thread;
// ffmpeg: its /proc figures), pictures shown, and the delay from a picture's RTMP arrival (the
// pull that returned its message) to the first present after the decoder handed it over
// (median and 99th percentile over every picture of every play).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVUtility.h"
#include "common/ThreadPool.h"
#include "framework/AVPlay/MediaPullSource.h"
#include "framework/AVProcessor/VideoDecodeProcessor.h"
#include "framework/VideoDisplaySink.h"
#include "CpuFigures.h"
#include "peers/RtmpPeers.h"
#include "platform/D3D9.h"
#include "platform/WinUser.h"
#include "rtmp/RtmpHelper.h"
#include "rtmp/RtmpTimings.h"

using namespace kivtest;
using namespace kivbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStreamSeconds = 12;

StreamSetup& Shared() {
    static StreamSetup s;
    static bool once = s.Prepare({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30", "-t",
                                  std::to_string(kStreamSeconds), "-c:v", "libx264", "-bf", "0", "-g", "30", "-preset",
                                  "veryfast", "-b:v", "2500k"},
                                 "720p30.flv");
    (void)once;
    return s;
}

// One play of ours, instrumented: arrival times of picture messages, hand-over to the display,
// presents of its window.
struct Play : IMediaPullSource, CKIVElement {
    CRtmpHelper helper{nullptr, nullptr};
    HWND window = nullptr;
    std::shared_ptr<CVideoDisplaySink> sink;
    std::shared_ptr<CVideoDecodeProcessor> decoder;
    std::mutex mutex;
    std::deque<Clock::time_point> arrivals;  // pictures received, not yet decoded
    std::deque<Clock::time_point> handed;    // arrival times of pictures handed to the display
    std::vector<double> delaysMs;
    std::atomic<size_t> shown{0};

    void PullData(std::shared_ptr<CCharBuffer>& data) override {
        helper.RecvData(data);
        if (data && data->m_nMsgType == 9 && data->m_nSize > 1 && data->m_pData[1] == 1) {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(Clock::now());
        }
    }
    int PushData(std::shared_ptr<CKIVDataBuffer> picture) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!arrivals.empty()) {
                handed.push_back(arrivals.front());
                arrivals.pop_front();
            }
        }
        return sink->PushData(std::move(picture));
    }
    void Presented() {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        while (!handed.empty()) {
            delaysMs.push_back(std::chrono::duration<double, std::milli>(now - handed.front()).count());
            handed.pop_front();
            ++shown;
        }
    }
};

struct Figures {
    double cpuPerSecond = 0;
    double shown = 0;     // pictures per play, averaged
    double presents = 0;  // presents per play (a held picture is drawn again while no new one is queued)
    double medianMs = 0;
    double p99Ms = 0;
};
std::map<int, std::pair<Figures, Figures>> g_results;  // plays -> (ours, ffmpeg)
int g_run = 0;

void RunOnce(benchmark::State& state, int plays) {
    StreamSetup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("nginx or the test stream could not be made");
        return;
    }
    RtmpTimings timings;
    timings.pullWaitMs = 500;
    RtmpTimings::SetForTest(timings);
    const std::string name = "video" + std::to_string(++g_run);
    const std::string url = s.nginx.Url(name);
    RtmpParam param;
    KIVUtility::parse_rtmp_url(url, &param);

    std::vector<std::shared_ptr<Play>> ours;
    std::map<HWND, Play*> byWindow;
    for (int i = 0; i < plays; ++i) {
        auto play = std::make_shared<Play>();
        play->window = kivsim::CreateHostWindow(800, 600);
        byWindow[play->window] = play.get();
        ours.push_back(play);
    }
    kivsim::SetPresentObserver([&byWindow](HWND w) {
        auto it = byWindow.find(w);
        if (it != byWindow.end()) it->second->Presented();
    });
    const double cpuStart = CpuSeconds();
    for (auto& play : ours) {
        play->helper.SetParam(param);
        if (play->helper.StartPullRtmp() != 0) {
            state.SkipWithError("our play did not start");
            return;
        }
        play->sink = std::make_shared<CVideoDisplaySink>();
        play->sink->Init(static_cast<long long>(reinterpret_cast<UINT_PTR>(play->window)), CVideoDisplaySink::kOwnerLive);
        play->sink->StartThread(play->sink);
        play->decoder = std::make_shared<CVideoDecodeProcessor>();
        play->decoder->SetSource(std::shared_ptr<IMediaPullSource>(play, play.get()));
        play->decoder->SetSink(std::shared_ptr<CKIVElement>(play, play.get()));
        play->decoder->StartProcess();
    }
    FfmpegDecoders theirs;
    theirs.Start(plays, url, {"-an"}, s.dir, name);
    double watchStart = ThreadCpuSeconds();
    bool allPlaying = WaitUntil([&] { return NginxPlays(s.nginx, name) >= 2 * plays; }, std::chrono::seconds(20));
    double watchCpu = ThreadCpuSeconds() - watchStart;
    if (!allPlaying) {
        state.SkipWithError("the plays did not all reach nginx");
        return;
    }
    const Clock::time_point publishStart = Clock::now();
    Process publisher;
    publisher.Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", s.flv, "-c", "copy",
                     "-f", "flv", url});
    // ffmpeg holds its last frames back until more come: a second short of the end is all of it.
    const size_t enough = s.pictures > 30 ? s.pictures - 30 : s.pictures;
    Figures mine, ffmpeg;
    watchStart = ThreadCpuSeconds();
    theirs.Collect(enough, publishStart, ffmpeg.cpuPerSecond, ffmpeg.shown, std::chrono::seconds(60));
    const int publisherExit = publisher.Wait(std::chrono::seconds(60));
    WaitUntil(
        [&] {
            return std::all_of(ours.begin(), ours.end(), [&](const auto& p) { return p->shown.load() >= enough; });
        },
        std::chrono::seconds(10));
    watchCpu += ThreadCpuSeconds() - watchStart;
    const double span = std::chrono::duration<double>(Clock::now() - publishStart).count();
    for (auto& play : ours) play->decoder->StopProcess();
    for (auto& play : ours) {
        play->decoder.reset();
        play->sink->Stop();
        play->sink->WaitRunEnd(std::chrono::seconds(5));
        play->helper.Stop();
    }
    mine.cpuPerSecond = (CpuSeconds() - cpuStart - watchCpu) / span;
    kivsim::SetPresentObserver(nullptr);
    theirs.Stop();
    std::vector<double> delays;
    for (auto& play : ours) {
        std::lock_guard<std::mutex> lock(play->mutex);
        delays.insert(delays.end(), play->delaysMs.begin(), play->delaysMs.end());
        mine.shown += static_cast<double>(play->shown.load()) / plays;
        mine.presents += static_cast<double>(kivsim::GetDisplayCounters(play->window).presents) / plays;
        play->sink.reset();
        kivsim::DestroyHostWindow(play->window);
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        mine.medianMs = delays[delays.size() / 2];
        mine.p99Ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    }
    RtmpTimings::SetForTest(RtmpTimings{});
    if (publisherExit != 0) {
        state.SkipWithError("the publisher failed");
        return;
    }
    state.counters["our_cpu_per_s"] = mine.cpuPerSecond;
    state.counters["ffmpeg_cpu_per_s"] = ffmpeg.cpuPerSecond;
    state.counters["our_shown"] = mine.shown;
    state.counters["ffmpeg_frames"] = ffmpeg.shown;
    state.counters["delay_median_ms"] = mine.medianMs;
    state.counters["delay_p99_ms"] = mine.p99Ms;
    g_results[plays] = {mine, ffmpeg};
}

void BM_Play720p30(benchmark::State& state) {
    for (auto _ : state) RunOnce(state, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_Play720p30)->ArgName("plays")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    CThreadPool::UnInstance();
    std::printf("\nOurs (decode + display) / ffmpeg (decode only); CPU below 1 is cheaper\n");
    std::printf("%-8s %10s %14s %16s %10s %10s %12s %12s %10s\n", "plays", "CPU ratio", "our CPU/s", "ffmpeg CPU/s",
                "shown", "presents", "ffmpeg frm", "delay med", "delay p99");
    for (const auto& [plays, r] : g_results) {
        const Figures& o = r.first;
        const Figures& f = r.second;
        std::printf("%-8d %10.3f %14.3f %16.3f %10.0f %10.0f %12.0f %9.1fms %9.1fms\n", plays,
                    f.cpuPerSecond > 0 ? o.cpuPerSecond / f.cpuPerSecond : 0, o.cpuPerSecond, f.cpuPerSecond, o.shown,
                    o.presents, f.shown, o.medianMs, o.p99Ms);
    }
    benchmark::Shutdown();
    return 0;
}
