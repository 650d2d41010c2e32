// Helpers shared by the Media Foundation objects of the platform.
#pragma once

#include <string>
#include <utility>

#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/mf/mfapi.h"

namespace platform::mf::detail {

using platform::com::ComPtr;

// True between a process's first successful MFStartup and its balancing MFShutdown.
bool started();

// A text copied into CoTaskMemAlloc memory, null-terminated; null when out of memory.
LPWSTR copyToTaskMemory(const std::u16string& text);

}  // namespace platform::mf::detail
