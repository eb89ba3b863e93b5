// Live video plays from nginx into the software display: our road (RTMP client, decoder thread,
// display sink, Direct3D display into an 800 x 600 window) against `ffmpeg -i rtmp://... -an
// -f null -` decoders of the same stream, with one and with eight plays (a 720p30 4:2:0 stream,
// and one row of a 4:4:4 stream). ffmpeg publishes the stream at its pace (-re -c copy), afresh
// for every run. Repeats are interleaved: ours, then ffmpeg's, then ours again...; each run
// checks that every play showed (every decoder decoded) the stream.
// Reported per row, median and range over the repeats: CPU seconds per second of stream (ours:
// this process minus the watching thread and minus the simulated display's pixel work, which is
// printed beside it; ffmpeg: its /proc figures less what it spent before the publish; both from
// the publisher's start until the plays reach the stream's last second), pictures shown, and the
// delay from a picture's
// RTMP arrival (the pull that returned its message) to the first present after the decoder
// handed it over (median and 99th percentile over every picture of every play).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LiveRuns.h"
#include "Repeats.h"
#include "common/CharBuffer.h"
#include "common/KIVUtility.h"
#include "framework/AVPlay/MediaPullSource.h"
#include "framework/AVProcessor/VideoDecodeProcessor.h"
#include "framework/VideoDisplaySink.h"
#include "platform/D3D9.h"
#include "platform/WinUser.h"
#include "rtmp/RtmpHelper.h"
#include "rtmp/RtmpTimings.h"

using namespace kivtest;
using namespace kivbench;
using Clock = std::chrono::steady_clock;

namespace {

int g_repeats = 3;

// One play of ours, instrumented: arrival times of picture messages, hand-over to the display,
// presents of its window.
struct Play : IMediaPullSource, CKIVElement {
    CRtmpHelper helper{nullptr};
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

struct Ours {
    double cpuPerSecond = 0;  // the library's own
    double pixelPerSecond = 0;  // the simulated display's pixel work
    double shown = 0;         // pictures per play, averaged
    double presents = 0;      // presents per play (a held picture is drawn again while no new one is queued)
    double medianMs = 0;
    double p99Ms = 0;
};

std::map<std::string, RepeatRow> g_rows;
int g_run = 0;

std::string RunOurs(StreamSetup& s, int plays, Ours& mine) {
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
    std::string error;
    Process publisher;
    int publisherExit = 0;
    for (auto& play : ours) {
        play->helper.SetParam(param);
        if (play->helper.StartPullRtmp() != 0) {
            error = "our play did not start";
            break;
        }
        play->sink = std::make_shared<CVideoDisplaySink>();
        play->sink->Init(static_cast<long long>(reinterpret_cast<UINT_PTR>(play->window)), CVideoDisplaySink::kOwnerLive);
        play->sink->StartThread(play->sink);
        play->decoder = std::make_shared<CVideoDecodeProcessor>();
        play->decoder->SetSource(std::shared_ptr<IMediaPullSource>(play, play.get()));
        play->decoder->SetSink(std::shared_ptr<CKIVElement>(play, play.get()));
        play->decoder->StartProcess();
    }
    const size_t enough = EnoughPictures(s);
    // Measured from the publisher's start until every play has shown EnoughPictures, as the
    // ffmpeg decoders are: setting up before and tearing down after are not in the figures.
    if (error.empty()) {
        if (!WaitUntil([&] { return NginxPlays(s.nginx, name) >= plays; }, std::chrono::seconds(20))) {
            error = "our plays did not all reach nginx";
        } else {
            if (!MeasureOurStretch(
                    s, url, publisher,
                    [&] { return std::all_of(ours.begin(), ours.end(), [&](const auto& p) { return p->shown.load() >= enough; }); },
                    mine.cpuPerSecond, mine.pixelPerSecond))
                error = "a play of ours stopped short of " + std::to_string(enough) + " pictures";
            publisherExit = publisher.Wait(std::chrono::seconds(60));
        }
    }
    for (auto& play : ours) {
        if (play->decoder) play->decoder->StopProcess();
    }
    for (auto& play : ours) {
        play->decoder.reset();
        if (play->sink) {
            play->sink->Stop();
            play->sink->WaitRunEnd(std::chrono::seconds(5));
        }
        play->helper.Stop();
    }
    kivsim::SetPresentObserver(nullptr);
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
    if (error.empty() && publisherExit != 0) error = "the publisher failed";
    return error;
}

void BM_Play720p30(benchmark::State& state) {
    const int plays = static_cast<int>(state.range(0));
    const bool yuv444 = state.range(1) == 444;
    StreamSetup& s = LiveStream(yuv444, false);
    if (!s.ok) {
        state.SkipWithError("nginx or the test stream could not be made");
        return;
    }
    RtmpTimings timings;
    timings.pullWaitMs = 500;
    RtmpTimings::SetForTest(timings);
    const std::string key = std::to_string(plays) + (yuv444 ? " x 4:4:4" : " x 4:2:0");
    RepeatRow& row = g_rows[key];
    for (auto _ : state) {
        for (int r = 0; r < g_repeats; ++r) {
            Ours mine;
            std::string error = RunOurs(s, plays, mine);
            PeerFigures ffmpeg;
            if (error.empty()) error = RunFfmpegDecoders(s, "ffvideo" + std::to_string(++g_run), plays, {"-an"}, ffmpeg);
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                break;
            }
            AddCpuFigures(row, mine.cpuPerSecond, mine.pixelPerSecond, ffmpeg);
            row.Add("shown per play", mine.shown, "%.0f");
            row.Add("presents per play", mine.presents, "%.0f");
            row.Add("delay median ms", mine.medianMs, "%.1f", "(arrival -> present)");
            row.Add("delay p99 ms", mine.p99Ms, "%.1f");
        }
    }
    RtmpTimings::SetForTest(RtmpTimings{});
    state.counters["cpu_ratio"] = row.Of("CPU ratio").median;
    state.counters["delay_p99_ms"] = row.Of("delay p99 ms").median;
}

BENCHMARK(BM_Play720p30)
    ->ArgNames({"plays", "layout"})
    ->Args({1, 420})
    ->Args({8, 420})
    ->Args({1, 444})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return LiveBenchmarkMain(argc, argv, g_repeats,
                             "Ours (decode + display, without the simulated display's pixel work) / ffmpeg (decode only)",
                             g_rows, "plays");
}
