// HLS video on demand from a loopback HTTP server (tests/peers/http_peer.py), a 30 s 720p30
// H.264 + AAC stream made by ffmpeg, in one run:
// - decode throughput: our downloader and TS decoder into sinks that keep nothing (no pacing),
//   against `ffmpeg -threads 1 -i <playlist> -f null -`, the repeats interleaved (ours, ffmpeg,
//   ours, ...) after one uncounted pass of each; pictures per wall second and CPU seconds.
//   ffmpeg must end with exit code 0 having decoded all 900 pictures, ours must hand on all 900.
//   Goal: ours / ffmpeg >= 0.9 in every run.
// - time to the first picture in a window, and the latency of a seek to the first picture
//   after the target, through the VOD manager;
// - the sound at the segment joins: a play through the VOD manager heard through SDL's disk
//   driver, its silent stretches inside the play counted and measured, and its length of sound
//   against ffmpeg's decode of the same playlist.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "CpuFigures.h"
#include "Repeats.h"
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

constexpr int kPictures = kSeconds * 30;
constexpr int kRepeats = 3;

struct Throughput {
    double wall = 0, cpu = 0;
    int pictures = 0;
};

Throughput Ours(Setup& s) {
    Throughput t;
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
    WaitUntil([&] { return display->frames >= kPictures; }, std::chrono::seconds(300));
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = CpuSeconds() - cpu0;
    t.pictures = display->frames;
    decoder->Stop();
    decoder->WaitRunEnd(std::chrono::seconds(10));
    downloader->Clear();
    return t;
}

Throughput Ffmpeg(Setup& s) {
    Throughput t;
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = Clock::now();
    RunResult r = Run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-progress", "pipe:1", "-i",
                       s.server.Url("index.m3u8"), "-f", "null", "-"},
                      std::chrono::seconds(300));
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    t.cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    const size_t at = r.output.rfind("\nframe=");
    t.pictures = r.exitCode != 0 || at == std::string::npos ? 0 : std::atoi(r.output.c_str() + at + 7);
    return t;
}

void PrintRow(const char* name, const std::vector<double>& v, const char* unit) {
    const kivbench::Spread s = kivbench::SpreadOf(v);
    std::printf("  %-32s median %8.3f %s (min %.3f, max %.3f)\n", name, s.median, unit, s.min, s.max);
}

bool DecodeThroughput(Setup& s) {
    std::vector<double> ourRate, peerRate, ratio, ourCpu, peerCpu;
    // One pass of each first, not counted: the process's first decode pays for loading and
    // table set-up that a host's long-lived library pays once, and the server's files get cached.
    const Throughput warmOurs = Ours(s);
    const Throughput warmPeer = Ffmpeg(s);
    std::printf("warm-up (not counted): ours %.2f s, ffmpeg %.2f s\n", warmOurs.wall, warmPeer.wall);
    for (int i = 0; i < kRepeats; ++i) {
        const Throughput ours = Ours(s);
        const Throughput peer = Ffmpeg(s);
        if (ours.pictures < kPictures || peer.pictures != kPictures) {
            std::printf("FAILED: ours handed on %d, ffmpeg decoded %d of %d pictures\n", ours.pictures, peer.pictures,
                        kPictures);
            return false;
        }
        ourRate.push_back(kPictures / ours.wall);
        peerRate.push_back(kPictures / peer.wall);
        ratio.push_back(peer.wall / ours.wall);
        ourCpu.push_back(ours.cpu);
        peerCpu.push_back(peer.cpu);
        std::printf("run %d: ours %.2f s (cpu %.2f s), ffmpeg %.2f s (cpu %.2f s), throughput ratio %.3f\n", i + 1,
                    ours.wall, ours.cpu, peer.wall, peer.cpu, peer.wall / ours.wall);
    }
    std::printf("\nHLS %d s 720p30 decode, %d interleaved repeats\n", kSeconds, kRepeats);
    PrintRow("ours, pictures per second", ourRate, "/s");
    PrintRow("ffmpeg, pictures per second", peerRate, "/s");
    PrintRow("ours / ffmpeg (goal >= 0.9 each)", ratio, "x");
    PrintRow("ours, CPU", ourCpu, "s");
    PrintRow("ffmpeg, CPU", peerCpu, "s");
    return true;
}

void FirstPictureAndSeek(Setup& s) {
    std::printf("\nFirst picture and seek through the VOD manager\n");
    for (int i = 0; i < kRepeats; ++i) {
        HWND window = kivsim::CreateHostWindow(1280, 720);
        auto mgr = std::make_shared<CVodMgr>();
        const auto t0 = Clock::now();
        const int id = mgr->PlayRemote(s.server.Url("index.m3u8"), reinterpret_cast<long long>(window));
        WaitUntil([&] { return kivsim::GetDisplayCounters(window).presents > 0; }, std::chrono::seconds(30));
        const double first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        WaitUntil([&] { return mgr->QueryPosition(id) >= 1000; }, std::chrono::seconds(30));
        const double toOneSecond = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        constexpr long long kTarget = 20010;
        const auto t1 = Clock::now();
        mgr->Seek(id, kTarget);
        WaitUntil([&] { return mgr->QueryPosition(id) > kTarget; }, std::chrono::seconds(30));
        const double seek = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        const long long after = mgr->QueryPosition(id);
        const auto t2 = Clock::now();
        mgr->StopPlay(id);
        const double stop = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
        mgr.reset();
        kivsim::DestroyHostWindow(window);
        std::printf("  run %d: first picture %.0f ms, 1 s played at %.0f ms, seek %.0f ms (position %lld), stop %.0f ms\n",
                    i + 1, first, toOneSecond, seek, after, stop);
    }
}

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

void SoundAtSegmentJoins(Setup& s) {
    TempDir out;
    const std::string played = out.File("played.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
    HWND deviceWindow = kivsim::CreateHostWindow(16, 16, false);
    g_hDetectorWnd = deviceWindow;  // the renderer's DirectSound needs it
    {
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
    std::printf("\nSound at the segment joins (%d joins)\n", kSeconds - 1);
    std::printf("  gaps %d, longest %.1f ms, total %.1f ms; sound %.0f ms against ffmpeg's %.0f ms (ratio %.4f)\n",
                gaps.count, gaps.longestMs, gaps.totalMs, gaps.soundMs, ffmpegMs,
                ffmpegMs > 0 ? gaps.soundMs / ffmpegMs : 0);
}

}  // namespace

int main() {
    std::printf("load before: %s\n", kivbench::LoadLine().c_str());
    Setup& s = Shared();
    if (!s.ok) {
        std::printf("FAILED: ffmpeg or the HTTP server failed\n");
        return 1;
    }
    const bool ok = DecodeThroughput(s);
    if (ok) {
        FirstPictureAndSeek(s);
        SoundAtSegmentJoins(s);
    }
    std::printf("load after: %s\n", kivbench::LoadLine().c_str());
    return ok ? 0 : 1;
}
