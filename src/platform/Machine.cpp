/*
 * Keeps one mutex-guarded table, shared by the process, of call counts and armed failures keyed by
 * call name, and resets the simulated machine. A test arms a failure with InjectFailure; the
 * simulated call later passes its name to TakeFailure, or to TakeHResult for COM calls, which
 * counts it and decides whether it fails.
 */
#include "platform/Machine.h"

#include <map>
#include <mutex>

#include "platform/CameraSim.h"
#include "platform/D3D9.h"
#include "platform/DeviceRegistry.h"
#include "platform/MicrophoneSim.h"
#include "platform/SystemInfo.h"
#include "platform/WinMM.h"

namespace kivsim {

namespace {

struct Injection {
    long long result = 0;
    int times = 0;
    int skip = 0;
};

// The transparent comparator std::less<> lets TakeFailure search both maps with a string_view, so
// a std::string is built only when a name is counted for the first time.
struct FailureTable {
    std::mutex mutex;
    std::map<std::string, Injection, std::less<>> injections;
    std::map<std::string, int, std::less<>> calls;
};

FailureTable& Failures() {
    static FailureTable table;
    return table;
}

}  // namespace

void ResetMachine() {
    ClearFailures();
    SetOsVersion(OsPreset::kWindows7Sp1);
    ResetDevices();
    ResetDisplay();
    SetDefaultHostWindowSize(640, 480);
    ResetCaptureSimulation();
    ResetCameraSimulation();
    detail::ResetWaveAndMixers();
}

void InjectFailure(const std::string& call, long long result, int times, int skip) {
    FailureTable& table = Failures();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.injections[call] = Injection{result, times, skip};
}

void ClearFailures() {
    FailureTable& table = Failures();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.injections.clear();
    table.calls.clear();
}

int CallCount(const std::string& call) {
    FailureTable& table = Failures();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.calls.find(call);
    return it == table.calls.end() ? 0 : it->second;
}

namespace detail {

bool TakeFailure(const char* call, long long* result) {
    FailureTable& table = Failures();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::string_view name(call);
    auto counted = table.calls.find(name);
    if (counted == table.calls.end()) table.calls.emplace(std::string(name), 1);
    else ++counted->second;
    auto it = table.injections.find(name);
    if (it == table.injections.end()) return false;
    // With skip 2 and times 1, calls one and two use up skip, the third fails and brings times to
    // 0, and the fourth passes. The spent entry stays in the map until it is replaced or cleared.
    Injection& injection = it->second;
    if (injection.skip > 0) {
        --injection.skip;
        return false;
    }
    if (injection.times == 0) return false;
    // A negative times, such as kAlways, is not counted down, so the failure repeats.
    if (injection.times > 0) --injection.times;
    if (result) *result = injection.result;
    return true;
}

HRESULT TakeHResult(const char* call) {
    long long result = E_FAIL;
    if (!TakeFailure(call, &result)) return S_OK;
    return static_cast<HRESULT>(result);
}

}  // namespace detail

}  // namespace kivsim
