// The Win32 error code that stands for a POSIX errno, for every family that reports system-call
// failures as Win32 errors or HRESULTs.
#pragma once

#include "platform/kernel/wintypes.h"

namespace platform::kernel {

// The Win32 code for `error`; `otherwise` for an errno with no general counterpart (a family maps
// those, and its own special cases, itself).
DWORD win32ErrorFromErrno(int error, DWORD otherwise);

}  // namespace platform::kernel
