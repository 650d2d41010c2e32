// Internals of the COM runtime shared by its source files.
#pragma once

#include "platform/com/objbase.h"

namespace platform::com::detail {

// True when the calling thread may activate objects: it initialised COM itself, or the process
// has a multithreaded apartment that the thread implicitly belongs to.
bool threadCanUseCom();

// The class object of an in-process server registered for clsid (loading its library if needed).
HRESULT getInprocClassObject(REFCLSID clsid, REFIID riid, void** object);

}  // namespace platform::com::detail
