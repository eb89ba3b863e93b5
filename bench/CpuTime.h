// CPU time of this process, for the benchmarks that report CPU next to throughput.
#pragma once

#include <sys/resource.h>

namespace kivbench {

// User and system CPU seconds of every thread of the process so far.
inline double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace kivbench
