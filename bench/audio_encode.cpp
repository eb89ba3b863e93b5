// Microseconds of one thread's CPU per 10 ms block through the microphone's encoder (noise
// suppression, echo cancellation against a far end, gain control and AAC; and the same with
// Speex), against the 10 ms real-time budget and against
// `ffmpeg -f s16le -ar 16000 -ac 1 -i same.pcm -c:a aac -f null -` on the same PCM (its CPU per
// 10 ms of audio, process start included), measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "common/ShortBuffer.h"
#include "framework/AVProcessor/AudioEncodeProcessor.h"
#include "framework/AVProcessor/AudioEncodeTimings.h"
#include "framework/AVProcessor/AudioFarEnd.h"
#include "support/TestSupport.h"

namespace {

// Ten milliseconds at 16 kHz: 16000 / 100 = 160 samples, or 320 bytes of 16-bit mono.
constexpr int kBlockSamples = 160;

// When either tool fails the constructor returns early and `pcm` stays empty, which is the sign
// both benchmarks check before they measure.
struct Setup {
    kivtest::TempDir dir;
    std::vector<short> pcm;  // 16 kHz mono speech, about 10 s
    std::string pcmPath;
    Setup() {
        const std::string wav = dir.File("speech.wav");
        pcmPath = dir.File("same.pcm");
        kivtest::RunResult r = kivtest::Run(
            {"espeak-ng", "-s", "150", "-w", wav,
             "Benchmark speech for the microphone encoder. It runs noise suppression, echo cancellation, gain "
             "control and the encoder on every block of ten milliseconds, one block after another."});
        if (r.exitCode != 0) return;
        // `-stream_loop 2` plays the speech three times in all and `-t 10` cuts the result at ten
        // seconds, so a full file holds 160000 samples, or 1000 blocks.
        r = kivtest::Run({"ffmpeg", "-y", "-loglevel", "error", "-stream_loop", "2", "-i", wav, "-t", "10", "-f",
                          "s16le", "-ar", "16000", "-ac", "1", pcmPath});
        if (r.exitCode != 0) return;
        std::string bytes = kivtest::ReadFile(pcmPath);
        pcm.resize(bytes.size() / 2);
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    }
};

// Built on the first call. Both benchmarks call this ahead of their timing loop, so making the
// speech is in no figure.
Setup& Shared() {
    static Setup setup;
    return setup;
}

// Ends the chain by dropping what it is given, so no socket or file work is added to the encoder's
// cost.
class NullSink : public CSink {
public:
    int StartSink() override { return 0; }
    int StopSink() override { return 0; }
    int PushData(std::shared_ptr<CCharBuffer>) override { return 0; }
    void CloseRTMPSocket() override {}
};

double ThreadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so a difference taken
// around a finished run holds that process's whole cost, startup included.
double ChildCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Filled by the benchmarks and read by main after they have run. A slot stays 0 when its benchmark
// was skipped or filtered out.
double g_microsPerBlock[2] = {0, 0};  // [AAC, Speex]
double g_ffmpegMicrosPerBlock = 0;

void BM_Chain(benchmark::State& state) {
    const int codec = static_cast<int>(state.range(0));
    Setup& s = Shared();
    if (s.pcm.empty()) {
        state.SkipWithError("espeak-ng or ffmpeg failed");
        return;
    }
    // Both delays are zeroed before the first encoder is made, and the defaults are put back after
    // the loop so that the override does not outlive this benchmark.
    AudioEncodeTimings fast;
    fast.unInitDelayMs = 0;
    fast.seqHeaderDelayMs = 0;
    AudioEncodeTimings::SetForTest(fast);
    const size_t blocks = s.pcm.size() / kBlockSamples;
    double cpu = 0;
    long long done = 0;
    for (auto _ : state) {
        // A new encoder for each iteration, so no adapted state carries over. The CPU clock is
        // read after Init and again before UnInit, which keeps both out of the figure.
        CAudioEncodeProcessor enc;
        AVParam p;
        p.audio.iAudioCodecId = codec;
        enc.Init(&p);
        enc.AddSink(std::make_shared<NullSink>());
        const double start = ThreadCpuMicros();
        for (size_t b = 0; b < blocks; ++b) {
            // A far end (the same speech, as a player would have played it) keeps the canceller busy.
            auto played = std::make_shared<CShortBuffer>(kBlockSamples);
            // The far end runs seven blocks (70 ms) ahead of the microphone and wraps at the end:
            // with 1000 blocks, b = 995 takes block 1002 % 1000 = 2, which starts at sample 320.
            std::memcpy(played->m_pData, &s.pcm[(b + 7) % blocks * kBlockSamples], kBlockSamples * 2);
            echo_data_write(played);
            auto block = std::make_shared<CKIVDataBuffer>(kBlockSamples * 2);
            std::memcpy(block->m_pData, &s.pcm[b * kBlockSamples], kBlockSamples * 2);
            block->m_iSize = kBlockSamples * 2;
            enc.PushData(block);
        }
        cpu += ThreadCpuMicros() - start;
        done += static_cast<long long>(blocks);
        enc.UnInit();
    }
    AudioEncodeTimings::SetForTest(AudioEncodeTimings{});
    // Codec 10 goes to slot 0 and the other argument, 11, to slot 1. The mean is over all
    // iterations: three passes of 1000 blocks divide by 3000.
    g_microsPerBlock[codec == 10 ? 0 : 1] = cpu / static_cast<double>(done);
    state.counters["us_per_block"] = cpu / static_cast<double>(done);
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_Chain)->Arg(10)->Arg(11)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FfmpegAac(benchmark::State& state) {
    Setup& s = Shared();
    if (s.pcm.empty()) {
        state.SkipWithError("espeak-ng or ffmpeg failed");
        return;
    }
    double cpu = 0;
    long long blocks = 0;
    for (auto _ : state) {
        const double before = ChildCpuMicros();
        kivtest::RunResult r = kivtest::Run({"ffmpeg", "-loglevel", "error", "-f", "s16le", "-ar", "16000", "-ac", "1",
                                             "-i", s.pcmPath, "-c:a", "aac", "-f", "null", "-"});
        if (r.exitCode != 0) {
            state.SkipWithError(r.output.c_str());
            return;
        }
        // Reached only after a successful run; a failed one leaves the shared ffmpeg figure at 0.
        cpu += ChildCpuMicros() - before;
        blocks += static_cast<long long>(s.pcm.size() / kBlockSamples);
    }
    g_ffmpegMicrosPerBlock = cpu / static_cast<double>(blocks);
    state.counters["us_per_block"] = g_ffmpegMicrosPerBlock;
    state.SetItemsProcessed(blocks);
}
BENCHMARK(BM_FfmpegAac)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nper 10 ms block (one thread's CPU):\n");
    // A block costing 250 us prints as 0.0250 of the budget. Without an ffmpeg figure the ratio
    // prints as 0.00 instead of dividing by zero.
    std::printf("  NS+AEC+AGC+AAC   %8.1f us  = %.4f of the 10 ms budget, %.2f x ffmpeg's aac\n", g_microsPerBlock[0],
                g_microsPerBlock[0] / 10000.0,
                g_ffmpegMicrosPerBlock > 0 ? g_microsPerBlock[0] / g_ffmpegMicrosPerBlock : 0.0);
    std::printf("  NS+AEC+AGC+Speex %8.1f us  = %.4f of the 10 ms budget, %.2f x ffmpeg's aac\n", g_microsPerBlock[1],
                g_microsPerBlock[1] / 10000.0,
                g_ffmpegMicrosPerBlock > 0 ? g_microsPerBlock[1] / g_ffmpegMicrosPerBlock : 0.0);
    std::printf("  ffmpeg -c:a aac  %8.1f us  (per 10 ms of the same PCM, process start included)\n",
                g_ffmpegMicrosPerBlock);
    benchmark::Shutdown();
    return 0;
}
