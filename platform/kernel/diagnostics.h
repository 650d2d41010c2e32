// Views into the kernel-object family for tests and diagnostics (no Win32 counterpart).
#pragma once

#include <string>

namespace platform::kernel {

// Number of timeBeginPeriod requests of this process not yet ended by timeEndPeriod.
unsigned activeTimerPeriods();

// The file that backs a named mutex ("mutex"), event ("event") or file mapping ("map") of the
// calling user; it exists exactly while the name exists.
std::string namedObjectFile(const std::string& kind, const std::string& name);

// Whether a process holds that name. A file that a killed holder left behind is stale: the name
// no longer exists, although the file does until the next create or open of the name.
bool namedObjectHeld(const std::string& kind, const std::string& name);

}  // namespace platform::kernel
