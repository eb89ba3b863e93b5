// Live plays through the play manager, as kiv::live::StartMultiPlay runs them: each stream as a
// video play (RTMP client, decoder, display sink, software Direct3D into an 800 x 600 window) and
// an audio play (RTMP client, AAC decoder, live player on a device of SDL's disk driver writing to
// /dev/null), against as many
// `ffmpeg -i rtmp://... -f null -` decoders of the same stream (video and audio: each also writes
// its decoded audio to a PCM file, whose size shows it decoded all of it), with one and
// with eight streams of 720p30 H.264 4:2:0 + AAC, and one row of a 4:4:4 stream. ffmpeg publishes
// the stream at its pace, afresh for every run. Repeats are interleaved: ours, then ffmpeg's, then
// ours again...; each run checks that every window showed (every decoder decoded) the stream and
// that the audio was decoded (ffmpeg: all of it; ours: played out at the stream's end). Both sides are measured from the publisher's start
// until the plays reach the stream's last second. Reported per row, median and range over the
// repeats: CPU seconds per second of stream (ours: this process minus the watching thread and
// minus the simulated display's pixel work, which is printed beside it; ffmpeg: its /proc figures
// less what it spent before the publish), pictures and presents per window, audio samples. The delay from
// arrival to present is bench_video_play's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "LiveRuns.h"
#include "Repeats.h"
#include "common/ShortBuffer.h"
#include "framework/AVProcessor/AudioFarEnd.h"
#include "framework/LiveFarMgr.h"
#include "platform/D3D9.h"
#include "platform/WinUser.h"

using namespace kivtest;
using namespace kivbench;

namespace {

int g_repeats = 3;

Json::Value Request(const std::string& url) {
    Json::Value request(Json::objectValue);
    request["rtmpUrl"].append(url);
    return request;
}

struct Ours {
    double cpuPerSecond = 0;    // the library's own
    double pixelPerSecond = 0;  // the simulated display's pixel work
    double pictures = 0;        // new pictures per window
    double presents = 0;        // presents per window
    double audioSamples = 0;    // 16 kHz mono samples each audio play mixed out at the end, averaged
};

std::map<std::string, RepeatRow> g_rows;
int g_run = 0;

// The live player's output: 16 kHz mono.
constexpr int kPlayerRate = 16000;

// Both sides are measured over the same stretch: from the publisher's start until every play
// has shown EnoughPictures; setting up before and tearing down after are not in the figures, as
// ffmpeg's start-up is not in its.
std::string RunOurs(StreamSetup& s, int streams, Ours& mine) {
    const std::string name = "live" + std::to_string(++g_run);
    const std::string url = s.nginx.Url(name);
    std::vector<HWND> windows;
    for (int i = 0; i < streams; ++i) windows.push_back(kivsim::CreateHostWindow(800, 600));
    const size_t enough = EnoughPictures(s);
    auto picturesOf = [](HWND w) { return static_cast<size_t>(kivsim::GetDisplayCounters(w).pictures); };

    // Every chunk a live player mixes out goes to the echo canceller's far end, which keeps it
    // while a canceller's user is registered: the watching thread takes them to count what the
    // audio plays put out (all plays together; the chunks do not say whose they are). Keeping
    // them is work a play without a canceller does not do, so the count starts only once the
    // figures are taken, and covers the stream's last seconds.
    double heard = 0;
    auto takeHeard = [&heard] {
        for (const auto& chunk : TakePlayedData())
            if (chunk) heard += chunk->m_nCount;
    };
    const double enoughTail = kPlayerRate * streams / 2.0;

    std::string error;
    int publisherExit = 0;
    auto manager = std::make_unique<CLiveFarMgr>();
    for (HWND window : windows) {
        if (manager->StartMultiPlay(kiv::kMediaVideo, Request(url), static_cast<long long>(reinterpret_cast<UINT_PTR>(window))) < 1 ||
            manager->StartMultiPlay(kiv::kMediaAudio, Request(url), 0) < 1) {
            error = "our play did not start";
            break;
        }
    }
    if (error.empty() && !WaitUntil([&] { return NginxPlays(s.nginx, name) >= 2 * streams; }, std::chrono::seconds(20)))
        error = "our plays did not all reach nginx";
    if (error.empty()) {
        Process publisher;
        const bool shown = MeasureOurStretch(
            s, url, publisher,
            [&] { return std::all_of(windows.begin(), windows.end(), [&](HWND w) { return picturesOf(w) >= enough; }); },
            mine.cpuPerSecond, mine.pixelPerSecond);
        // The last second of the stream and what the players hold back are still to be heard:
        // half a second from every play shows that each is playing.
        AecUserAdded();
        TakePlayedData();
        const bool heardAll = WaitUntil(
            [&] {
                takeHeard();
                return heard >= enoughTail;
            },
            std::chrono::seconds(10));
        AecUserRemoved();
        TakePlayedData();
        mine.audioSamples = heard / streams;
        if (!shown) {
            error = "a window of ours stopped short of " + std::to_string(enough) + " pictures";
        } else if (!heardAll) {
            error = "our audio plays put out " + std::to_string(static_cast<long>(heard)) + " samples after the last measured picture, not " +
                    std::to_string(static_cast<long>(enoughTail));
        }
        publisherExit = publisher.Wait(std::chrono::seconds(60));
    }
    manager->ClearRes();
    manager.reset();
    for (HWND window : windows) {
        mine.pictures += static_cast<double>(picturesOf(window)) / streams;
        mine.presents += static_cast<double>(kivsim::GetDisplayCounters(window).presents) / streams;
        kivsim::DestroyHostWindow(window);
    }
    if (error.empty() && publisherExit != 0) error = "the publisher failed";
    return error;
}

void BM_LivePlay720p30(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    const bool yuv444 = state.range(1) == 444;
    StreamSetup& s = LiveStream(yuv444, true);
    if (!s.ok) {
        state.SkipWithError("nginx or the test stream could not be made");
        return;
    }
    RepeatRow& row = g_rows[std::to_string(streams) + (yuv444 ? " x 4:4:4" : " x 4:2:0")];
    for (auto _ : state) {
        for (int r = 0; r < g_repeats; ++r) {
            Ours mine;
            std::string error = RunOurs(s, streams, mine);
            PeerFigures ffmpeg;
            if (error.empty()) error = RunFfmpegDecoders(s, "fflive" + std::to_string(++g_run), streams, {}, ffmpeg, true);
            if (!error.empty()) {
                state.SkipWithError(error.c_str());
                break;
            }
            AddCpuFigures(row, mine.cpuPerSecond, mine.pixelPerSecond, ffmpeg);
            row.Add("pictures per window", mine.pictures, "%.0f");
            row.Add("presents per window", mine.presents, "%.0f");
            row.Add("our audio tail", mine.audioSamples, "%.0f", "(samples per play mixed out after the measured stretch, 16 kHz)");
        }
    }
    state.counters["cpu_ratio"] = row.Of("CPU ratio").median;
}

BENCHMARK(BM_LivePlay720p30)
    ->ArgNames({"streams", "layout"})
    ->Args({1, 420})
    ->Args({8, 420})
    ->Args({1, 444})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return LiveBenchmarkMain(argc, argv, g_repeats,
                             "Ours (video + audio play, display, player; without the simulated display's pixel work) / ffmpeg "
                             "(decode only)",
                             g_rows, "streams");
}
