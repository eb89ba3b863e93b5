// Pooled CKIVDataBuffer allocate/free against plain new/delete of the same sizes, on one thread
// and on eight. The ratios at the end are throughputs: pooled / new-delete (above 1: the pool is
// faster). Run with --benchmark_repetitions=N to take the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "RateReporter.h"
#include "common/DataBufferMgr.h"
#include "common/KIVDataBuffer.h"

namespace {

constexpr int kFrame1080p = 1920 * 1080 * 3 / 2;  // one I420 picture
const int kSizes[] = {320, 1400, 4096, 12800, 12801, kFrame1080p};

// As the elements use it: a shared buffer whose block comes from the pool.
void BM_PooledSharedBuffer(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto buffer = std::make_shared<CKIVDataBuffer>(size);
        buffer->m_pData[0] = 1;
        benchmark::DoNotOptimize(buffer->m_pData);
    }
    state.SetItemsProcessed(state.iterations());
}

// The pool alone, without the shared object around the block.
void BM_PoolBlockOnly(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    CDataBufferMgr* mgr = CDataBufferMgr::GetInstance();
    for (auto _ : state) {
        int capacity = 0;
        uint8_t* block = mgr->GetDataBuffer(size, &capacity);
        block[0] = 1;
        benchmark::DoNotOptimize(block);
        mgr->FreeDataBuffer(block, capacity);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_NewDelete(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto* block = new uint8_t[size];
        block[0] = 1;
        benchmark::DoNotOptimize(block);
        delete[] block;
    }
    state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int size : kSizes) b->Arg(size);
    b->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_PooledSharedBuffer)->Apply(Sizes);
BENCHMARK(BM_PoolBlockOnly)->Apply(Sizes);
BENCHMARK(BM_NewDelete)->Apply(Sizes);

void PrintRatios(const kivbench::RateReporter& rates) {
    auto rate = [&](const char* name, int size, int threads) { return rates.Rate(name, std::to_string(size), threads); };
    std::printf("\nThroughput ratios against new/delete (above 1: faster than new/delete)\n");
    std::printf("%10s %8s %22s %18s\n", "bytes", "threads", "shared CKIVDataBuffer", "pool block only");
    for (int threads : {1, 8}) {
        for (int size : kSizes) {
            double base = rate("BM_NewDelete", size, threads);
            if (base <= 0) continue;
            std::printf("%10d %8d %22.3f %18.3f\n", size, threads, rate("BM_PooledSharedBuffer", size, threads) / base,
                        rate("BM_PoolBlockOnly", size, threads) / base);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kivbench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
