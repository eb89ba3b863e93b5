// HLS video on demand from a loopback HTTP server (tests/peers/http_peer.py), a 30 s 720p30
// H.264 + AAC stream made by ffmpeg:
// - decode throughput: our downloader and TS decoder into sinks that keep nothing (no pacing),
//   against `ffmpeg -threads 1 -i <playlist> -f null -` in the same run; wall and CPU seconds;
// - time to the first picture in a window, and the latency of a seek to the first picture
//   after the target, through the VOD manager;
// - the sound at the segment joins: a play through the VOD manager heard through SDL's disk
//   driver, its silent stretches inside the play counted and measured, and its length of sound
//   against ffmpeg's decode of the same playlist.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CpuFigures.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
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

// Stretches of at least 2 ms whose samples all lie within +-2, between the first and the last
// sound: how many, the longest and their sum, in ms.
struct Gaps {
    int count = 0;
    double longestMs = 0, totalMs = 0, soundMs = 0;
};
Gaps FindGaps(const std::vector<short>& pcm, int rate) {
    Gaps gaps;
    size_t first = 0, last = pcm.size();
    while (first < pcm.size() && std::abs(pcm[first]) <= 2) ++first;
    while (last > first && std::abs(pcm[last - 1]) <= 2) --last;
    const size_t minRun = static_cast<size_t>(rate) / 500;
    size_t run = 0;
    for (size_t i = first; i <= last; ++i) {
        if (i < last && std::abs(pcm[i]) <= 2) {
            ++run;
            continue;
        }
        if (run >= minRun) {
            const double ms = run * 1000.0 / rate;
            ++gaps.count;
            gaps.totalMs += ms;
            gaps.longestMs = std::max(gaps.longestMs, ms);
        }
        run = 0;
    }
    gaps.soundMs = (last - first) * 1000.0 / rate - gaps.totalMs;
    return gaps;
}

void BM_SoundAtSegmentJoins(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) return state.SkipWithError("ffmpeg or the HTTP server failed");
    TempDir out;
    const std::string played = out.File("played.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
    HWND deviceWindow = kivsim::CreateHostWindow(16, 16, false);
    g_hDetectorWnd = deviceWindow;  // the renderer's DirectSound needs it
    for (auto _ : state) {
        HWND window = kivsim::CreateHostWindow(1280, 720);
        auto mgr = std::make_shared<CVodMgr>();
        const int id = mgr->PlayRemote(s.server.Url("index.m3u8"), reinterpret_cast<long long>(window));
        const long long length = mgr->QueryLength(id);
        WaitUntil([&] { return mgr->QueryPosition(id) >= length - 50; }, std::chrono::seconds(120));
        // The output holds what was queued for it: played out once the file stops growing.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (size_t size = 0; Clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const size_t now = ReadFile(played).size();
            if (now == size && now > 0) break;
            size = now;
        }
        mgr->StopPlay(id);
        mgr.reset();
        kivsim::DestroyHostWindow(window);
    }
    g_hDetectorWnd = nullptr;
    kivsim::DestroyHostWindow(deviceWindow);
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_AUDIODRIVER");

    const std::string bytes = ReadFile(played);
    std::vector<short> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    const Gaps gaps = FindGaps(pcm, 44100);
    const double ffmpegMs = FfmpegMonoPcm(s.server.Url("index.m3u8")).size() / 2 * 1000.0 / 44100;
    state.counters["joins"] = kSeconds - 1;
    state.counters["gaps"] = gaps.count;
    state.counters["longest_gap_ms"] = gaps.longestMs;
    state.counters["total_gap_ms"] = gaps.totalMs;
    state.counters["sound_ms"] = gaps.soundMs;
    state.counters["ffmpeg_sound_ms"] = ffmpegMs;
    state.counters["sound_ratio"] = ffmpegMs > 0 ? gaps.soundMs / ffmpegMs : 0;
}
BENCHMARK(BM_SoundAtSegmentJoins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
