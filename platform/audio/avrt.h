// Multimedia class scheduler: thread characteristics for time-critical threads. On Linux the
// thread's scheduling priority is raised where the process is allowed to; otherwise the call
// fails with no handle and the thread keeps its priority.
#pragma once

#include "platform/windows.h"

PLATFORM_API_BEGIN
extern "C" {
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle);
}
PLATFORM_API_END
