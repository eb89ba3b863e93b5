// Screen mirroring from the simulated pad into the host's window at 720p30 (180 pictures), against
// `ffmpeg -threads 1 -f h264 -i <stream> -f null -` decoding the same stream, in one run with the
// repeats interleaved (ours at 0 % loss, ffmpeg, ours at 2 % loss, ours idle, and again). CPU is
// compared per decoded picture: ffmpeg decodes the whole stream, the receiver all but the lead-in.
//
// What each row measures:
// - receiver: the library's CPU from the UDP threads through the FEC stage, the video receiver and
//   the H.264 decode to the picture handed to the display sink, with every other thread of the
//   process (the audio side idling, the heartbeat, the server, the pad's reader). The pad's sending (the benchmark's
//   main thread) and the display sink's thread (the display's copy into its surface and the
//   simulated Direct3D's pixel work) are measured apart and left out; the sink's share, and the
//   stand-in's pixel work within it, are printed beside it. The observer that times each picture
//   runs on the sink's thread and is left out of both (its own CPU is measured).
// - ffmpeg: the decoder's CPU (user + system, of the reaped child) for the same stream; its run
//   must end with exit code 0 having decoded every picture.
// - idle: the whole process's CPU per second with the player started, the pad registered and no
//   datagram coming (goal: at most 0.02 s/s).
// Also printed: pad-to-display latency (median and p99 of every shown picture) and pictures shown;
// at 0 % loss each of the 180 measured pictures must be shown, every 30th compared with ffmpeg's
// MD5.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CpuFigures.h"
#include "Repeats.h"
#include "framework/MiracastRecv/MiracastMgr.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/MiracastVideoDisplaySink.h"
#include "framework/MiracastRecv/TcpServer.h"
#include "peers/MirrorMedia.h"
#include "platform/D3D9.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 180;  // 6 s at 30 fps, measured
// The receiver starts at the first key frame after its first packets, and the FEC stage hands a
// group on once later ones came: a lead-in key interval and a tail are sent around the measured
// pictures.
constexpr int kLeadIn = 30;
constexpr int kTail = 30;
constexpr int kStreamFrames = kLeadIn + kFrames + kTail;
constexpr int kFps = 30;
constexpr int kRepeats = 3;
constexpr double kIdleSeconds = 2.0;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double ClockSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The repeats of one figure.
struct Figures {
    std::vector<double> values;
    void Add(double v) { values.push_back(v); }
};

void Print(const char* name, const Figures& f, const char* unit) {
    const kivbench::Spread s = kivbench::SpreadOf(f.values);
    std::printf("  %-34s median %8.4f %s  (min %.4f, max %.4f, %zu runs)\n", name, s.median, unit, s.min, s.max,
                s.count);
}

// ffmpeg decoding the stream on one thread: its CPU seconds, or a negative number when it did not
// decode every picture.
double FfmpegDecode(const std::string& stream) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto r = kivtest::Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-progress",
                           "pipe:1", "-f", "h264", "-i", stream, "-f", "null", "-"});
    getrusage(RUSAGE_CHILDREN, &after);
    const size_t at = r.output.rfind("\nframe=");
    const int frames = at == std::string::npos ? 0 : std::atoi(r.output.c_str() + at + 7);
    if (r.exitCode != 0 || frames != kStreamFrames) {
        std::fprintf(stderr, "ffmpeg: exit %d, %d of %d pictures decoded\n%s\n", r.exitCode, frames, kStreamFrames,
                     r.output.c_str());
        return -1;
    }
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
}

struct OursResult {
    bool ok = false;
    double receiverCpu = 0;  // library CPU without the sink's thread and the pad's sending
    double sinkCpu = 0;      // the display sink's thread, without the observer
    double pixelCpu = 0;     // of which the simulated Direct3D's pixel work
    double observerCpu = 0;
    double medianMs = 0, p99Ms = 0;
    int shown = 0;     // of the measured pictures
    int decoded = 0;   // every picture that reached the display
    int md5Checked = 0, md5Wrong = 0;
};

// One mirroring run of the stream through the manager's whole pipeline.
OursResult RunOurs(const mirrorpad::MirrorVideo& video, HWND window, int port, int lossPercent) {
    OursResult r;
    auto mgr = CMiracastMgr::GetInstance();
    mirrorpad::CMirrorPad pad("bench-pad");
    if (!pad.Connect(port) || !pad.Register(44100, 2) ||
        !kivtest::WaitUntil([] { return CTcpServer::GetInstance()->HasPublishRole(); })) {
        std::fprintf(stderr, "the pad did not register\n");
        return r;
    }
    if (mgr->StartMiracastPlayer(reinterpret_cast<long long>(window)) != 0) {
        std::fprintf(stderr, "the player did not start\n");
        return r;
    }
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<int> shown{0}, decoded{0};
    clockid_t sinkClock{};
    std::atomic<bool> haveSinkClock{false};
    double observerCpu = 0;
    const auto start = Clock::now();
    mgr->GetVideoPlayer()->SetFrameObserverForTest([&](const CKIVDataBuffer& b) {
        const double cpu0 = kivbench::ThreadCpuSeconds();
        const double nowMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The receiver stamps each picture with its packets' time: the picture's index.
        const int index = static_cast<int>((b.m_llTimestamp * kFps + 500) / 1000);
        std::lock_guard<std::mutex> lock(mutex);
        if (!haveSinkClock && pthread_getcpuclockid(pthread_self(), &sinkClock) == 0) haveSinkClock = true;
        ++decoded;
        if (index >= kLeadIn && index < kLeadIn + kFrames) {
            latencies.push_back(nowMs - index * 1000.0 / kFps);
            if (index % 30 == 0) {
                ++r.md5Checked;
                if (mirrorpad::Md5Hex(b.m_pData, static_cast<size_t>(b.m_iSize)) !=
                    video.md5s[static_cast<size_t>(index)])
                    ++r.md5Wrong;
            }
            ++shown;
        }
        observerCpu += kivbench::ThreadCpuSeconds() - cpu0;
    });
    // The sink's thread is known from its first picture on; its CPU before that is only waiting.
    double sinkCpu0 = -1;
    const double process0 = kivbench::CpuSeconds();
    const double pixel0 = kivsim::DisplayPixelCpuSeconds();
    const double main0 = kivbench::ThreadCpuSeconds();
    // The pad sends each picture's packets (whole FEC groups) when its time comes.
    size_t next = 0;
    unsigned seed = 1;
    while (next < video.packets.size()) {
        const int nowMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        size_t end = next;
        while (end < video.packets.size() && video.packets[end].ts <= nowMs) ++end;
        end = std::min(video.packets.size(), next + (end - next + 2) / 3 * 3);
        if (end > next) {
            mirrorpad::Impairment imp;
            imp.loss = lossPercent / 100.0;
            imp.seed = seed++;
            pad.SendPackets(true,
                            std::vector<mirrorpad::Packet>(video.packets.begin() + static_cast<std::ptrdiff_t>(next),
                                                           video.packets.begin() + static_cast<std::ptrdiff_t>(end)),
                            imp);
            next = end;
        }
        if (sinkCpu0 < 0 && haveSinkClock) {
            std::lock_guard<std::mutex> lock(mutex);
            sinkCpu0 = ClockSeconds(sinkClock) - observerCpu;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pad's pace, not a wait for a result
    }
    // The last pictures drain: every one at 0 % loss; with loss, until none came for a while.
    int seen = -1;
    auto quietSince = Clock::now();
    kivtest::WaitUntil(
        [&] {
            if (shown >= kFrames) return true;
            if (shown != seen) {
                seen = shown;
                quietSince = Clock::now();
            }
            return Clock::now() - quietSince > std::chrono::milliseconds(1500);
        },
        std::chrono::seconds(10));
    const double process = kivbench::CpuSeconds() - process0;
    const double mainThread = kivbench::ThreadCpuSeconds() - main0;
    r.pixelCpu = kivsim::DisplayPixelCpuSeconds() - pixel0;
    mgr->GetVideoPlayer()->SetFrameObserverForTest(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        r.observerCpu = observerCpu;
        if (haveSinkClock) r.sinkCpu = ClockSeconds(sinkClock) - observerCpu - std::max(0.0, sinkCpu0);
        r.receiverCpu = process - mainThread - r.sinkCpu - observerCpu;
        r.medianMs = Percentile(latencies, 0.5);
        r.p99Ms = Percentile(latencies, 0.99);
        r.shown = shown;
        r.decoded = decoded;
    }
    mgr->StopMiracastPlayer();
    r.ok = haveSinkClock && (lossPercent > 0 || (r.shown == kFrames && r.md5Wrong == 0));
    if (!r.ok)
        std::fprintf(stderr, "ours at %d %% loss: %d of %d shown, %d of %d checked pictures differ\n", lossPercent,
                     r.shown, kFrames, r.md5Wrong, r.md5Checked);
    return r;
}

// The process's CPU per second with the player started and nothing arriving.
double RunIdle(HWND window, int port) {
    auto mgr = CMiracastMgr::GetInstance();
    mirrorpad::CMirrorPad pad("bench-idle");
    if (!pad.Connect(port) || !pad.Register(44100, 2) ||
        !kivtest::WaitUntil([] { return CTcpServer::GetInstance()->HasPublishRole(); }) ||
        mgr->StartMiracastPlayer(reinterpret_cast<long long>(window)) != 0) {
        std::fprintf(stderr, "idle: the player did not start\n");
        return -1;
    }
    const double cpu0 = kivbench::CpuSeconds();
    const auto t0 = Clock::now();
    // The measuring window itself: nothing is awaited.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kIdleSeconds * 1000)));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double perSecond = (kivbench::CpuSeconds() - cpu0) / wall;
    mgr->StopMiracastPlayer();
    return perSecond;
}

}  // namespace

int main() {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::printf("load before: %s\n", kivbench::LoadLine().c_str());
    kivtest::TempDir dir;
    auto video = mirrorpad::MakeMirrorVideo(dir.path(), 1280, 720, kFps, 30, kStreamFrames);
    if (video.packets.empty() || video.streamPath.empty() || static_cast<int>(video.md5s.size()) != kStreamFrames) {
        std::fprintf(stderr, "ffmpeg could not make the stream\n");
        return 1;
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

    Figures ours, sink, pixel, observer, peer, ratio, lossy, idle, median0, p99_0, median2, p99_2, shown2;
    bool failed = false;
    for (int i = 0; i < kRepeats && !failed; ++i) {
        OursResult r0 = RunOurs(video, window, port, 0);
        const double ffmpeg = FfmpegDecode(video.streamPath);
        OursResult r2 = RunOurs(video, window, port, 2);
        const double idleCpu = RunIdle(window, port);
        if (!r0.ok || ffmpeg <= 0 || !r2.ok || idleCpu < 0) {
            failed = true;
            break;
        }
        const double peerPerPicture = ffmpeg / kStreamFrames;
        ours.Add(1000 * r0.receiverCpu / r0.decoded);
        sink.Add(1000 * r0.sinkCpu / r0.decoded);
        pixel.Add(1000 * r0.pixelCpu / r0.decoded);
        observer.Add(1000 * r0.observerCpu / r0.decoded);
        peer.Add(1000 * peerPerPicture);
        ratio.Add(r0.receiverCpu / r0.decoded / peerPerPicture);
        lossy.Add(r2.receiverCpu / std::max(1, r2.decoded) / peerPerPicture);
        idle.Add(idleCpu);
        median0.Add(r0.medianMs);
        p99_0.Add(r0.p99Ms);
        median2.Add(r2.medianMs);
        p99_2.Add(r2.p99Ms);
        shown2.Add(r2.shown);
    }
    mgr->UnInit();
    CTcpServer::ResetForTest();
    kivsim::DestroyHostWindow(window);
    MiracastNetTimings::SetForTest(MiracastNetTimings{});

    std::printf("load after: %s\n", kivbench::LoadLine().c_str());
    if (failed) {
        std::printf("FAILED: a run did not produce its pictures (see above)\n");
        return 1;
    }
    std::printf("\nMirroring 720p30, %d measured pictures, %d interleaved repeats (CPU ms per decoded picture)\n",
                kFrames, kRepeats);
    Print("receiver, 0 % loss (decode-only)", ours, "ms");
    Print("ffmpeg decode", peer, "ms");
    Print("receiver / ffmpeg (goal <= 2.0)", ratio, "x");
    Print("receiver at 2 % loss / ffmpeg", lossy, "x");
    Print("display sink thread (apart)", sink, "ms");
    Print("  of which simulated D3D pixels", pixel, "ms");
    Print("picture observer (apart)", observer, "ms");
    Print("idle, no datagrams (goal <= 0.02)", idle, "s/s");
    Print("latency median, 0 % loss", median0, "ms");
    Print("latency p99, 0 % loss", p99_0, "ms");
    Print("latency median, 2 % loss", median2, "ms");
    Print("latency p99, 2 % loss", p99_2, "ms");
    Print("pictures shown, 2 % loss", shown2, "");
    return 0;
}
