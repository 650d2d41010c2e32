// Views into the kernel-object family for tests (no Win32 counterpart). Built into a library of
// its own that only tests link: the shipped platform library does not carry them.
#pragma once

#include "platform/kernel/kernel_internal.h"

#include <string>

namespace platform::kernel {

// ObjectKind comes from kernel_internal.h.

// Path of the backing file of a named object of the calling user; it exists exactly while the name
// exists (or a killed holder left it stale). In the runtime directory when XDG_RUNTIME_DIR names
// one that is the user's alone (mode 0700), else in /dev/shm/vyx-<uid>.
std::string namedObjectFile(ObjectKind kind, const std::string& name);

// Whether a process holds that name. A file that a killed holder left behind is stale: the name
// no longer exists, although the file does until the next create or open of the name.
bool namedObjectHeld(ObjectKind kind, const std::string& name);

// Number of timeBeginPeriod requests of this process not yet ended by timeEndPeriod. Counted by
// the library's own timeBeginPeriod and timeEndPeriod, which stand in front of the platform's in
// every program that asks for this count.
unsigned activeTimerPeriods();

}  // namespace platform::kernel
