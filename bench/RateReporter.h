// A console reporter that also keeps each benchmark's items per second, keyed by function name,
// arguments and thread count, for the ratio tables the benchmarks print at the end. With
// --benchmark_repetitions the median stands for a run; without, the single iteration run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kivbench {

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            Key key{run.run_name.function_name, run.run_name.args, static_cast<int>(run.threads)};
            if (median || !m_fromMedian.count(key)) m_rate[key] = it->second.value;
            if (median) m_fromMedian.insert(key);
        }
    }
    // Items per second of a run; 0 when it did not run. `args` as the run's name shows them
    // ("320"), "" for none.
    double Rate(const std::string& function, const std::string& args, int threads) const {
        auto it = m_rate.find(Key{function, args, threads});
        return it == m_rate.end() ? 0 : it->second;
    }

private:
    using Key = std::tuple<std::string, std::string, int>;
    std::map<Key, double> m_rate;
    std::set<Key> m_fromMedian;
};

}  // namespace kivbench
