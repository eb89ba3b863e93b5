// Repeated measurements: the machine's load beside the figures, and the median and spread of a
// figure over interleaved repeats (ours, the peer, ours, the peer, ...), so that a burst of load
// from elsewhere falls on both sides instead of on one.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace kivbench {

// The 1, 5 and 15 minute load averages and the processor count, as one line.
inline std::string LoadLine() {
    std::string load = kivtest::ReadFile("/proc/loadavg");
    const size_t cut = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
    if (cut != std::string::npos) load.resize(cut);
    return "load " + load + " on " + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " CPUs";
}

struct Spread {
    double median = 0, min = 0, max = 0;
    size_t count = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    s.count = n;
    return s;
}

// "1.234 [1.100-1.400]": the median and the range of the repeats.
inline std::string Show(const Spread& s, const char* format = "%.3f") {
    char median[32], low[32], high[32];
    std::snprintf(median, sizeof(median), format, s.median);
    std::snprintf(low, sizeof(low), format, s.min);
    std::snprintf(high, sizeof(high), format, s.max);
    return std::string(median) + " [" + low + "-" + high + "]";
}

// The figures of one benchmark row: a value per repeat under each name, printed as median and
// range in the order the names first came.
class RepeatRow {
public:
    void Add(const std::string& name, double value, const char* format = "%.3f", const char* note = "") {
        for (Figure& f : m_figures) {
            if (f.name == name) {
                f.values.push_back(value);
                return;
            }
        }
        m_figures.push_back(Figure{name, format, note, {value}});
    }
    Spread Of(const std::string& name) const {
        for (const Figure& f : m_figures)
            if (f.name == name) return SpreadOf(f.values);
        return Spread{};
    }
    void Print(const std::string& title) const {
        std::printf("%s\n", title.c_str());
        for (const Figure& f : m_figures)
            std::printf("  %-22s %-28s %s\n", f.name.c_str(), Show(SpreadOf(f.values), f.format).c_str(), f.note);
    }

private:
    struct Figure {
        std::string name;
        const char* format;
        const char* note;
        std::vector<double> values;
    };
    std::vector<Figure> m_figures;
};

}  // namespace kivbench
