// KIV_LOG lines per second on one thread and on eight, against fprintf+fflush of the same
// lines into a file of their own, and the cost of a line below the log level. The ratios at the
// end: KIV_LOG / fprintf throughput (1 means as fast as writing the line by hand), and the time
// of a line below the level against one that is written.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <string>

#include "RateReporter.h"

#include "common/KIVLog.h"
#include "support/TestSupport.h"

namespace {

const char* const kStream = "rtmp-sender-10000";
FILE* g_peerFile = nullptr;

void BM_KivLog(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) KIV_LOG(1, "send frame %d to %s, %d bytes", ++frame, kStream, 1400);
    state.SetItemsProcessed(state.iterations());
}

// The same line, header included, formatted and flushed by hand.
void BM_FprintfFflush(benchmark::State& state) {
    int frame = 0;
    for (auto _ : state) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        fprintf(g_peerFile, "%04d-%02d-%02d %02d:%02d:%02d | %s | %s::%s@%04d | send frame %d to %s, %d bytes\n",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, "",
                __FILE__, "BM_FprintfFflush", __LINE__, ++frame, kStream, 1400);
        fflush(g_peerFile);
    }
    state.SetItemsProcessed(state.iterations());
}

// Below the level nothing is formatted and the arguments are not evaluated.
void BM_KivLogBelowLevel(benchmark::State& state) {
    int saved = g_iLogLevel.load();
    g_iLogLevel.store(0);
    int frame = 0;
    for (auto _ : state) {
        KIV_LOG(1, "send frame %d to %s, %d bytes", ++frame, kStream, 1400);
        benchmark::ClobberMemory();
    }
    g_iLogLevel.store(saved);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KivLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FprintfFflush)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_KivLogBelowLevel)->Threads(1)->UseRealTime();

void PrintRatios(const kivbench::RateReporter& rates) {
    std::printf("\nKIV_LOG against fprintf+fflush of the same lines (lines per second, ratio above 1: faster)\n");
    std::printf("%8s %16s %16s %8s\n", "threads", "KIV_LOG", "fprintf+fflush", "ratio");
    for (int threads : {1, 8}) {
        double log = rates.Rate("BM_KivLog", "", threads);
        double peer = rates.Rate("BM_FprintfFflush", "", threads);
        if (log <= 0 || peer <= 0) continue;
        std::printf("%8d %16.0f %16.0f %8.3f\n", threads, log, peer, log / peer);
    }
    double below = rates.Rate("BM_KivLogBelowLevel", "", 1);
    double written = rates.Rate("BM_KivLog", "", 1);
    if (below > 0 && written > 0) {
        std::printf("\nA line below the level: %.2f ns, %.5f of a written line (%.0f ns)\n", 1e9 / below,
                    written / below, 1e9 / written);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kivtest::TempDir dir;
    std::string logPath = dir.File("kiv_logs/kiv_log.txt");
    CKIVLog& log = KIVProcessLog();
    log.Open(logPath.c_str(), "wb+", 2);
    g_pLog.store(&log);
    g_peerFile = fopen(dir.File("peer_log.txt").c_str(), "wb+");
    if (!g_peerFile) return 1;

    kivbench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);

    g_pLog.store(nullptr);
    log.Close();
    fclose(g_peerFile);
    benchmark::Shutdown();
    return 0;
}
