// Screen mirroring from the simulated pad to the host's window at 720p30, with 0 % and 2 %
// datagram loss: the receiver's whole path (UDP, FEC stage, video receiver with retransmission,
// H.264 decode, display sink, Direct3D display) against `ffmpeg -threads 1 -f h264 -i - -f null -`
// decoding the same stream, in one run. Reported: pad-to-display latency of each picture (from
// the moment its packets were sent to the moment the display takes it; median and p99, ms),
// pictures shown, and CPU seconds per second of video (ours includes the pad sending).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "CpuFigures.h"
#include "framework/MiracastRecv/MiracastMgr.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/MiracastVideoDisplaySink.h"
#include "framework/MiracastRecv/TcpServer.h"
#include "peers/MirrorMedia.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 180;  // 6 s at 30 fps

struct Result {
    double medianMs = 0, p99Ms = 0, shown = 0, cpuPerSecond = 0;
};
std::map<int, Result> g_ours;
double g_ffmpegCpuPerSecond = 0;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_MirrorToDisplay(benchmark::State& state) {
    const int lossPercent = static_cast<int>(state.range(0));
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    kivtest::TempDir dir;
    auto video = mirrorpad::MakeMirrorVideo(dir.path(), 1280, 720, 30, 30, kFrames);
    if (video.packets.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    // ffmpeg decoding the same stream on one thread.
    if (g_ffmpegCpuPerSecond == 0) {
        kivtest::Process ffmpeg;
        ffmpeg.Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-f", "h264", "-i",
                      video.streamPath, "-f", "null", "-"});
        double cpu = 0;
        while (ffmpeg.Running()) {
            cpu = std::max(cpu, kivbench::CpuSecondsOf(ffmpeg.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        g_ffmpegCpuPerSecond = cpu / (kFrames / 30.0);
    }

    MiracastNetTimings t;
    t.firstListenPort = kivtest::FreeLoopbackPort();
    t.commandTryMs = 5;
    t.bindAddress = "127.0.0.1";
    MiracastNetTimings::SetForTest(t);
    HWND window = kivsim::CreateHostWindow(1280, 720);
    auto mgr = CMiracastMgr::GetInstance();
    int port = 0;
    mgr->Init(port);
    for (auto _ : state) {
        mirrorpad::CMirrorPad pad("bench-pad");
        pad.Connect(port);
        pad.Register(44100, 2);
        kivtest::WaitUntil([] { return CTcpServer::GetInstance()->HasPublishRole(); });
        if (mgr->StartMiracastPlayer(reinterpret_cast<long long>(window)) != 0) {
            state.SkipWithError("the player did not start");
            break;
        }
        std::mutex mutex;
        std::vector<double> latencies;
        std::map<std::string, int> indexOf;
        for (size_t i = 0; i < video.md5s.size(); ++i) indexOf.emplace(video.md5s[i], static_cast<int>(i));
        const auto start = Clock::now();
        mgr->GetVideoPlayer()->SetFrameObserverForTest([&](const CKIVDataBuffer& b) {
            auto it = indexOf.find(mirrorpad::Md5Hex(b.m_pData, static_cast<size_t>(b.m_iSize)));
            if (it == indexOf.end()) return;
            const double sentMs = it->second * 1000.0 / 30.0;
            const double nowMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            std::lock_guard<std::mutex> lock(mutex);
            latencies.push_back(nowMs - sentMs);
        });
        const double cpu0 = kivbench::CpuSeconds();
        // The pad sends each picture's packets (whole FEC groups) when its time comes.
        size_t next = 0;
        unsigned seed = 1;
        while (next < video.packets.size()) {
            const int nowMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            size_t end = next;
            while (end < video.packets.size() && video.packets[end].ts <= nowMs) ++end;
            end = std::min(video.packets.size(), next + (end - next + 2) / 3 * 3);
            if (end > next) {
                mirrorpad::Impairment imp;
                imp.loss = lossPercent / 100.0;
                imp.seed = seed++;
                pad.SendPackets(true, std::vector<mirrorpad::Packet>(video.packets.begin() + static_cast<std::ptrdiff_t>(next),
                                                                     video.packets.begin() + static_cast<std::ptrdiff_t>(end)),
                                imp);
                next = end;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last pictures drain
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        Result r;
        r.cpuPerSecond = (kivbench::CpuSeconds() - cpu0) / wall;
        mgr->GetVideoPlayer()->SetFrameObserverForTest(nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex);
            r.medianMs = Percentile(latencies, 0.5);
            r.p99Ms = Percentile(latencies, 0.99);
            r.shown = static_cast<double>(latencies.size());
        }
        mgr->StopMiracastPlayer();
        g_ours[lossPercent] = r;
        state.counters["median_ms"] = r.medianMs;
        state.counters["p99_ms"] = r.p99Ms;
        state.counters["shown"] = r.shown;
        state.counters["cpu_per_s"] = r.cpuPerSecond;
        state.counters["ffmpeg_cpu_per_s"] = g_ffmpegCpuPerSecond;
    }
    mgr->UnInit();
    CTcpServer::ResetForTest();
    kivsim::DestroyHostWindow(window);
    MiracastNetTimings::SetForTest(MiracastNetTimings{});
}
BENCHMARK(BM_MirrorToDisplay)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nMirroring 720p30, %d pictures: pad-to-display latency, pictures shown, CPU per second of video\n",
                kFrames);
    for (const auto& [loss, r] : g_ours)
        std::printf("  loss %d%%: median %.1f ms, p99 %.1f ms, shown %.0f, cpu %.3f s/s; ffmpeg decode %.3f s/s, ratio %.2f\n",
                    loss, r.medianMs, r.p99Ms, r.shown, r.cpuPerSecond, g_ffmpegCpuPerSecond,
                    g_ffmpegCpuPerSecond > 0 ? r.cpuPerSecond / g_ffmpegCpuPerSecond : 0.0);
    benchmark::Shutdown();
    return 0;
}
