// Pooled CKIVDataBuffer allocate/free against plain new/delete of the same sizes, on one thread
// and on eight. The ratios at the end are throughputs: pooled / new-delete (above 1: the pool is
// faster). Run with --benchmark_repetitions=N to take the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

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

// Prints as usual and keeps each run's throughput for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions the median stands for the run; without, the single iteration run.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            auto key = std::make_tuple(run.run_name.function_name, std::stoi(run.run_name.args), static_cast<int>(run.threads));
            if (median || !m_fromMedian.count(key)) m_rate[key] = it->second.value;
            if (median) m_fromMedian.insert(key);
        }
    }
    void PrintRatios() {
        std::printf("\nThroughput ratios against new/delete (above 1: faster than new/delete)\n");
        std::printf("%10s %8s %22s %18s\n", "bytes", "threads", "shared CKIVDataBuffer", "pool block only");
        for (int threads : {1, 8}) {
            for (int size : kSizes) {
                double base = Rate("BM_NewDelete", size, threads);
                if (base <= 0) continue;
                std::printf("%10d %8d %22.3f %18.3f\n", size, threads, Rate("BM_PooledSharedBuffer", size, threads) / base,
                            Rate("BM_PoolBlockOnly", size, threads) / base);
            }
        }
    }

private:
    double Rate(const std::string& name, int size, int threads) {
        auto it = m_rate.find({name, size, threads});
        return it == m_rate.end() ? 0 : it->second;
    }
    std::map<std::tuple<std::string, int, int>, double> m_rate;
    std::set<std::tuple<std::string, int, int>> m_fromMedian;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
