// Multimedia class scheduler: thread characteristics for time-critical threads. On Linux the
// thread's scheduling priority is raised where the process is allowed to; otherwise the call
// fails with no handle and the thread keeps its priority.
#pragma once

#include "platform/windows.h"

#ifndef ERROR_INVALID_TASK_NAME
#define ERROR_INVALID_TASK_NAME 1550L
#endif
#ifndef ERROR_PRIVILEGE_NOT_HELD
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#endif

extern "C" {
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle);
}
