// HLS video on demand from a loopback HTTP server (tests/peers/http_peer.py), a 30 s 720p30
// H.264 + AAC stream made by ffmpeg:
// - decode throughput: our downloader and TS decoder into sinks that keep nothing (no pacing),
//   against `ffmpeg -threads 1 -i <playlist> -f null -` in the same run; wall and CPU seconds;
// - time to the first picture in a window, and the latency of a seek to the first picture
//   after the target, through the VOD manager.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "CpuFigures.h"
#include "framework/AudioVodPlayer.h"
#include "framework/HLSDownloader.h"
#include "framework/TsFileDecoder.h"
#include "framework/VideoDisplaySink.h"
#include "framework/VodMgr.h"
#include "framework/VodTimings.h"
#include "peers/HlsPeer.h"
#include "platform/D3D9.h"
#include "platform/WinUser.h"

using namespace kivtest;
using namespace kivbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSeconds = 30;

struct Setup {
    TempDir made, local;
    HttpFolderServer server;
    bool ok = false;
};

Setup& Shared() {
    static Setup s;
    static bool once = [] {
        HlsSpec spec;
        spec.seconds = kSeconds;
        spec.size = "1280x720";
        spec.rate = "30";
        spec.extra = {"-preset", "veryfast"};
        s.ok = MakeHls(s.made.path(), spec) && s.server.Start(s.made.path());
        VodSettings settings;
        settings.tsFolder = s.local.path();
        VodSettings::SetForTest(settings);
        return true;
    }();
    (void)once;
    return s;
}

class CountingDisplay : public CVideoDisplaySink {
public:
    int PushData(std::shared_ptr<CKIVDataBuffer>) override {
        ++frames;
        return 0;
    }
    std::atomic<int> frames{0};
};
class CountingAudio : public CAudioVodPlayer {
public:
    int PushData(std::shared_ptr<CKIVDataBuffer> b) override {
        bytes += b->m_iSize;
        return 0;
    }
    std::atomic<long long> bytes{0};
};

void BM_DecodeThroughput(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) return state.SkipWithError("ffmpeg or the HTTP server failed");
    for (auto _ : state) {
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        auto display = std::make_shared<CountingDisplay>();
        auto audio = std::make_shared<CountingAudio>();
        auto downloader = std::make_shared<CHLSDownloader>(CVodMgr::NewPlayFolder(), std::make_unique<CCurlFetcher>());
        downloader->Start(s.server.Url("index.m3u8"));
        downloader->StartThread(downloader);
        auto decoder = std::make_shared<CTsFileDecoder>();
        decoder->SetSinks(display, audio, downloader);
        decoder->StartThread(decoder);
        const int want = kSeconds * 30;
        WaitUntil([&] { return display->frames >= want; }, std::chrono::seconds(300));
        const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
        const double ourCpu = CpuSeconds() - cpu0;
        decoder->Stop();
        decoder->WaitRunEnd(std::chrono::seconds(10));
        downloader->Clear();

        Process ffmpeg;
        const auto t1 = Clock::now();
        ffmpeg.Start({"ffmpeg", "-v", "error", "-threads", "1", "-i", s.server.Url("index.m3u8"), "-f", "null", "-"});
        double theirCpu = 0;
        while (ffmpeg.Running()) {
            theirCpu = CpuSecondsOf(ffmpeg.pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double theirs = std::chrono::duration<double>(Clock::now() - t1).count();
        state.counters["our_frames"] = display->frames.load();
        state.counters["our_wall_s"] = ours;
        state.counters["ffmpeg_wall_s"] = theirs;
        state.counters["wall_ratio"] = ours / theirs;
        state.counters["our_cpu_s"] = ourCpu;
        state.counters["ffmpeg_cpu_s"] = theirCpu;
        state.counters["cpu_ratio"] = theirCpu > 0 ? ourCpu / theirCpu : 0;
    }
}
BENCHMARK(BM_DecodeThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstPictureAndSeek(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) return state.SkipWithError("ffmpeg or the HTTP server failed");
    for (auto _ : state) {
        HWND window = kivsim::CreateHostWindow(1280, 720);
        auto mgr = std::make_shared<CVodMgr>();
        const auto t0 = Clock::now();
        const int id = mgr->PlayRemote(s.server.Url("index.m3u8"), reinterpret_cast<long long>(window));
        WaitUntil([&] { return kivsim::GetDisplayCounters(window).presents > 0; }, std::chrono::seconds(30));
        const double first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        WaitUntil([&] { return mgr->QueryPosition(id) >= 1000; }, std::chrono::seconds(30));
        state.counters["to_1s_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        constexpr long long kTarget = 20010;
        const auto t1 = Clock::now();
        mgr->Seek(id, kTarget);
        WaitUntil([&] { return mgr->QueryPosition(id) > kTarget; }, std::chrono::seconds(30));
        const double seek = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        state.counters["position_after_seek"] = static_cast<double>(mgr->QueryPosition(id));
        const auto t2 = Clock::now();
        mgr->StopPlay(id);
        const double stop = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
        mgr.reset();
        kivsim::DestroyHostWindow(window);
        state.counters["stop_ms"] = stop;
        state.counters["iteration_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.counters["first_picture_ms"] = first;
        state.counters["seek_ms"] = seek;
    }
}
BENCHMARK(BM_FirstPictureAndSeek)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
