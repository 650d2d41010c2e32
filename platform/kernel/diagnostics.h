// Views into the kernel-object family for tests (no Win32 counterpart). Built into a library of
// its own that only tests link: the shipped platform library does not carry them.
#pragma once

#include "platform/kernel/kernel_internal.h"

#include <string>

namespace platform::kernel {

// ObjectKind and namedObjectFile (the file that backs a named object) come from kernel_internal.h.

// Number of timeBeginPeriod requests of this process not yet ended by timeEndPeriod.
unsigned activeTimerPeriods();

// Whether a process holds that name. A file that a killed holder left behind is stale: the name
// no longer exists, although the file does until the next create or open of the name.
bool namedObjectHeld(ObjectKind kind, const std::string& name);

}  // namespace platform::kernel
