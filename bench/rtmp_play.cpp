// Receiving a 2 Mbit/s H.264+AAC stream from nginx: our play path (connection, reader thread,
// queue, pull) against `ffmpeg -i rtmp://... -c copy -f null -` on the same stream in the same
// run, with one and with eight players of each kind; ffmpeg publishes the stream at its pace
// (-re). Reported per kind: messages per second (all messages over the seconds from the start
// of the publish to the last message) and CPU seconds from the start of the publish (ours: this
// process, which runs nothing else meanwhile, less the watching thread, until the last message;
// ffmpeg: its /proc figures once it has every frame, less what it spent before the publish).
// The ratio table at the end is ours / ffmpeg.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVUtility.h"
#include "CpuFigures.h"
#include "peers/RtmpPeers.h"
#include "rtmp/RtmpHelper.h"
#include "rtmp/RtmpTimings.h"

using namespace kivtest;
using namespace kivbench;

namespace {

struct Setup {
    NginxRtmpServer nginx;
    TempDir dir;
    std::string flv;
    size_t messages = 0;
    size_t videoMessages = 0;
    bool ok = false;
};

Setup& Shared() {
    static Setup s;
    static bool once = [] {
        s.flv = s.dir.File("stream.flv");
        if (!MakeTestFlv(s.flv, 6, "2M") || !s.nginx.Start()) return false;
        std::vector<FlvTag> tags;
        ReadFlvTags(s.flv, tags);
        for (auto& t : tags) {
            s.messages += (t.type == 8 || t.type == 9);
            s.videoMessages += t.type == 9;
        }
        s.ok = true;
        return true;
    }();
    (void)once;
    return s;
}

using Clock = std::chrono::steady_clock;

struct Figures {
    double messagesPerSecond = 0;  // per player: messages / seconds from the publish to the last
    double cpuSeconds = 0;         // all players together
    double received = 0;           // messages per player, averaged
};
std::map<std::string, std::pair<Figures, Figures>> g_results;  // name -> (ours, ffmpeg)

int g_run = 0;

void RunOnce(benchmark::State& state, int players) {
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("nginx or the test stream could not be made");
        return;
    }
    RtmpTimings timings;
    timings.pullWaitMs = 500;  // the tail after the publisher ended
    RtmpTimings::SetForTest(timings);
    const std::string name = "bench" + std::to_string(++g_run);
    const std::string url = s.nginx.Url(name);
    RtmpParam param;
    KIVUtility::parse_rtmp_url(url, &param);

    std::vector<std::unique_ptr<CRtmpHelper>> ours;
    for (int i = 0; i < players; ++i) {
        ours.push_back(std::make_unique<CRtmpHelper>(nullptr));
        ours.back()->SetParam(param);
        if (ours.back()->StartPullRtmp() != 0) {
            state.SkipWithError("our play did not start");
            return;
        }
    }
    std::vector<std::unique_ptr<Process>> theirs;
    std::vector<std::string> progress;
    for (int i = 0; i < players; ++i) {
        progress.push_back(s.dir.File(name + "_" + std::to_string(i) + ".progress"));
        theirs.push_back(std::make_unique<Process>());
        theirs.back()->Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-stats_period", "0.02",
                              "-progress", progress.back(), "-i", url, "-c", "copy", "-f", "null", "-"},
                             s.dir.File(name + "_" + std::to_string(i) + ".log"));
    }
    if (!WaitUntil([&] { return NginxPlays(s.nginx, name) >= 2 * players; }, std::chrono::seconds(20))) {
        state.SkipWithError("the players did not all reach nginx");
        return;
    }

    // Both sides are measured from the publisher's start, ours until every puller has its last
    // message, ffmpeg's until each has all but the last frames: setting up before and tearing
    // down after are not in the figures. The watching runs on this thread in this process: its
    // CPU (the publisher's start among it) is not the play path's.
    std::vector<double> ffmpegStart;
    for (auto& p : theirs) ffmpegStart.push_back(CpuSecondsOf(p->pid()));
    const double watchStart = ThreadCpuSeconds();
    const double cpuStart = CpuSeconds();
    std::atomic<bool> published{false};
    std::vector<size_t> counts(static_cast<size_t>(players), 0);
    std::vector<double> spans(static_cast<size_t>(players), 0);
    const Clock::time_point publishStart = Clock::now();
    std::vector<std::thread> pullers;
    for (int i = 0; i < players; ++i) {
        pullers.emplace_back([&, i] {
            const size_t k = static_cast<size_t>(i);
            Clock::time_point last = publishStart;
            while (counts[k] < s.messages) {
                std::shared_ptr<CCharBuffer> b;
                ours[k]->RecvData(b);
                if (!b) {
                    if (published) break;
                    continue;
                }
                last = Clock::now();
                ++counts[k];
            }
            spans[k] = std::chrono::duration<double>(last - publishStart).count();
        });
    }
    Process publisher;
    publisher.Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", s.flv, "-c", "copy",
                     "-f", "flv", url});
    // ffmpeg as a player never ends by itself on a live stream, and its muxer holds the last
    // frames back until more come: each is timed and measured once its progress shows all but
    // the last few video frames, then stopped.
    const size_t enough = s.videoMessages > 10 ? s.videoMessages - 10 : s.videoMessages;
    Figures mine, ffmpeg;
    std::vector<bool> done(static_cast<size_t>(players), false);
    WaitUntil(
        [&] {
            for (int i = 0; i < players; ++i) {
                const size_t k = static_cast<size_t>(i);
                size_t frames = ProgressFrames(progress[k]);
                if (done[k] || frames < enough) continue;
                done[k] = true;
                double span = std::chrono::duration<double>(Clock::now() - publishStart).count();
                double share = static_cast<double>(frames) / static_cast<double>(s.videoMessages);
                ffmpeg.cpuSeconds += CpuSecondsOf(theirs[k]->pid()) - ffmpegStart[k];
                ffmpeg.messagesPerSecond += share * static_cast<double>(s.messages) / span / players;
                ffmpeg.received += share * static_cast<double>(s.messages) / players;
                kill(theirs[k]->pid(), SIGKILL);
            }
            return std::all_of(done.begin(), done.end(), [](bool d) { return d; });
        },
        std::chrono::seconds(60));
    int publisherExit = publisher.Wait(std::chrono::seconds(60));
    published = true;
    for (auto& t : pullers) t.join();
    const double watchCpu = ThreadCpuSeconds() - watchStart;
    mine.cpuSeconds = CpuSeconds() - cpuStart - watchCpu;
    for (auto& h : ours) h->Stop();
    for (auto& p : theirs) p->Stop();
    for (int i = 0; i < players; ++i) {
        const size_t k = static_cast<size_t>(i);
        mine.received += static_cast<double>(counts[k]) / players;
        if (spans[k] > 0) mine.messagesPerSecond += static_cast<double>(counts[k]) / spans[k] / players;
    }
    RtmpTimings::SetForTest(RtmpTimings{});
    if (publisherExit != 0) {
        state.SkipWithError("the publisher failed");
        return;
    }
    if (!std::all_of(done.begin(), done.end(), [](bool d) { return d; })) {
        state.SkipWithError("an ffmpeg player did not get every frame");
        return;
    }
    state.counters["our_msgs_per_s"] = mine.messagesPerSecond;
    state.counters["ffmpeg_msgs_per_s"] = ffmpeg.messagesPerSecond;
    state.counters["our_cpu_s"] = mine.cpuSeconds;
    state.counters["ffmpeg_cpu_s"] = ffmpeg.cpuSeconds;
    state.counters["our_received"] = mine.received;
    state.counters["stream_msgs"] = static_cast<double>(s.messages);
    g_results[std::to_string(players) + (players == 1 ? " player" : " players")] = {mine, ffmpeg};
}

void BM_Play2Mbit(benchmark::State& state) {
    for (auto _ : state) RunOnce(state, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_Play2Mbit)->ArgName("players")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nOurs / ffmpeg (messages per second: above 1 is faster; CPU: below 1 is cheaper)\n");
    std::printf("%-32s %10s %10s %12s %12s %10s\n", "run", "msgs/s", "CPU", "our CPU s", "ffmpeg CPU s", "received");
    for (const auto& [name, r] : g_results) {
        const Figures& o = r.first;
        const Figures& f = r.second;
        std::printf("%-32s %10.3f %10.3f %12.3f %12.3f %10.0f\n", name.c_str(),
                    f.messagesPerSecond > 0 ? o.messagesPerSecond / f.messagesPerSecond : 0,
                    f.cpuSeconds > 0 ? o.cpuSeconds / f.cpuSeconds : 0, o.cpuSeconds, f.cpuSeconds, o.received);
    }
    benchmark::Shutdown();
    return 0;
}
