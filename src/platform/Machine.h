// The control side of the simulated machine that the platform stand-ins share: its reset and
// the failure injection that lets a test make any simulated call fail at a chosen point.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace kivsim {

// Brings the machine back to its default: Windows 7 SP1 (64-bit), one microphone, one speaker
// and one camera (each audio device with its standard mixer), no failure injected, no presented
// frame, host windows of 640 x 480. Windows and message queues belong to their threads and are
// left alone.
void ResetMachine();

// Failure injection. `call` names one simulated call as "Interface::Method" or "Function"
// (for example "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "CoCreateInstance",
// "CreateWindowExW"); the names are listed beside each stand-in. The next `skip` calls pass,
// then `times` calls (or every call, with kAlways) fail with `result`: an HRESULT for COM calls,
// the documented failure value (null, FALSE, 0) for the others, which ignore `result`.
constexpr int kAlways = -1;
void InjectFailure(const std::string& call, long long result, int times = 1, int skip = 0);
void ClearFailures();
// How often the named call was made since the last reset (injected failures included).
int CallCount(const std::string& call);

namespace detail {
// Counts the call and tells whether it must fail now; `result` then receives the value.
bool TakeFailure(const char* call, long long* result = nullptr);
// As TakeFailure, for COM calls: S_OK, or the injected HRESULT.
HRESULT TakeHResult(const char* call);
}  // namespace detail

}  // namespace kivsim
