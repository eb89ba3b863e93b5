// CPU time per second of publishing one AAC stream to 1, 4 and 16 URLs on nginx: this library's
// senders (one process, one sender per URL, the encoder's fan-out) against as many
// `ffmpeg -re -i same.flv -c copy -f flv rtmp://...` processes, measured in the same run.
// nginx's own CPU is left out of both. The ratio printed at the end is ours / ffmpeg's (below 1:
// we use less CPU).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVUtility.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "peers/RtmpPeers.h"
#include "peers/PublishMedia.h"
#include "support/TestSupport.h"

namespace {

constexpr int kSeconds = 8;

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One nginx and the test stream, made once for every case.
struct Setup {
    kivtest::TempDir dir;
    kivtest::NginxRtmpServer nginx;
    std::string flv;
    std::vector<kivtest::MediaUnit> units;
    bool ok = false;

    Setup() {
        units = kivtest::MakeAudioUnits(dir.path(), "aac", kSeconds);
        flv = dir.path() + "/audio_aac.flv";
        ok = !units.empty() && nginx.Start();
    }
};

// Released at the end of main, which stops nginx.
std::unique_ptr<Setup> g_setup;

Setup& Shared() {
    if (!g_setup) g_setup = std::make_unique<Setup>();
    return *g_setup;
}

void NoEvent(int, void*) {}

// Runs `publish` once (it answers "" or what went wrong) and reports the CPU time that `who`
// (RUSAGE_SELF or RUSAGE_CHILDREN) used per second of wall time.
template <class Publish>
void MeasureCpu(benchmark::State& state, int who, Publish publish) {
    Setup& setup = Shared();
    if (!setup.ok) {
        state.SkipWithError("no nginx or no test stream");
        return;
    }
    double cpuPerSecond = 0;
    for (auto _ : state) {
        const double cpuBefore = CpuSeconds(who);
        const auto wallBefore = std::chrono::steady_clock::now();
        std::string error = publish(setup, static_cast<int>(state.range(0)));
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpuPerSecond = (CpuSeconds(who) - cpuBefore) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_ms_per_s"] = cpuPerSecond * 1000;
}

// The encoder's side: each frame is pushed to every sender (each gets its own copy, as the
// audio encoder hands them out), at the pace of its timestamp.
std::string PublishWithSenders(Setup& setup, int urls) {
    std::vector<std::shared_ptr<CRTMPSender>> senders;
    for (int i = 0; i < urls; ++i) {
        RtmpParam param;
        KIVUtility::parse_rtmp_url(setup.nginx.Url("kiv" + std::to_string(i)), &param);
        auto sender = std::make_shared<CRTMPSender>();
        sender->SetParam(1, param, &NoEvent, nullptr);
        if (sender->StartSink() != 0) return "connect failed";
        senders.push_back(sender);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& unit : setup.units) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(unit.timestamp));
        for (const auto& sender : senders) sender->PushData(unit.Buffer());
    }
    for (const auto& sender : senders) sender->StopSink();
    return "";
}

// Reaped children only count: the ffmpeg processes waited for here (nginx runs on).
std::string PublishWithFfmpeg(Setup& setup, int urls) {
    std::vector<std::unique_ptr<kivtest::Process>> publishers;
    for (int i = 0; i < urls; ++i) {
        auto p = std::make_unique<kivtest::Process>();
        if (!p->Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", setup.flv, "-c",
                       "copy", "-f", "flv", setup.nginx.Url("ff" + std::to_string(i))})) {
            return "ffmpeg did not start";
        }
        publishers.push_back(std::move(p));
    }
    std::string error;
    for (auto& p : publishers) {
        if (p->Wait(std::chrono::seconds(kSeconds * 4)) != 0) error = "ffmpeg failed";
    }
    return error;
}

void BM_KivSenders(benchmark::State& state) { MeasureCpu(state, RUSAGE_SELF, &PublishWithSenders); }
void BM_FfmpegPublishers(benchmark::State& state) { MeasureCpu(state, RUSAGE_CHILDREN, &PublishWithFfmpeg); }

BENCHMARK(BM_KivSenders)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegPublishers)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            auto it = run.counters.find("cpu_ms_per_s");
            if (it == run.counters.end()) continue;
            m_cpu[{run.run_name.function_name, std::stoi(run.run_name.args)}] = it->second.value;
        }
    }
    void PrintRatios() {
        std::printf("\nCPU ms per second of publishing, ours against ffmpeg (ratio below 1: ours is cheaper)\n");
        std::printf("%6s %14s %14s %10s\n", "URLs", "kiv senders", "ffmpeg procs", "ratio");
        for (int urls : {1, 4, 16}) {
            double ours = m_cpu[{"BM_KivSenders", urls}];
            double theirs = m_cpu[{"BM_FfmpegPublishers", urls}];
            std::printf("%6d %14.2f %14.2f %10.3f\n", urls, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
        }
    }

private:
    std::map<std::pair<std::string, int>, double> m_cpu;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    g_setup.reset();
    benchmark::Shutdown();
    return 0;
}
