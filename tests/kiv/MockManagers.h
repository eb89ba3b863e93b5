// Recording fakes of the managers: each operation the dispatch object reaches writes one line
// into a journal and answers a value the test chose, so a test sees exactly what an export
// passed on and that the export hands the result back unchanged.
#pragma once

#include <string>
#include <vector>

namespace kivtest {

struct Journal {
    static std::vector<std::string>& Lines();
    static void Clear() { Lines().clear(); }
    static void Add(std::string line) { Lines().push_back(std::move(line)); }
    static std::string Last() { return Lines().empty() ? "" : Lines().back(); }
};

// The value every faked operation answers (a long long for the position queries).
constexpr int kFakeResult = 4242;

// Replaces every manager singleton with its recording fake (after kiv::Init).
void InstallRecordingManagers();

}  // namespace kivtest
