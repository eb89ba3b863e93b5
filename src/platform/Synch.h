// Event objects and the waits on them, as the DirectSound renderer uses them: auto-reset and
// manual-reset events, SetEvent, ResetEvent, CloseHandle and a wait for any one of several.
// Failure injection: "CreateEventW", "WaitForMultipleObjects".
#pragma once

#include "platform/WinTypes.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Null (ERROR_INVALID_PARAMETER) for a name: named events are not offered.
HANDLE CreateEventW(void* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Events only; FALSE (last error 6, an invalid handle) for anything else.
BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for any one of the events (waitAll is not offered: WAIT_FAILED); an auto-reset event
// that ends the wait is reset. WAIT_OBJECT_0 + index, WAIT_TIMEOUT, or WAIT_FAILED for a bad
// handle or count.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

namespace kivsim {
// Event objects created and not yet closed, in the whole process.
int LiveEvents();
}  // namespace kivsim
