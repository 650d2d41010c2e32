// Internals of the COM runtime shared by its source files.
#pragma once

namespace platform::com::detail {

// True when the calling thread may activate objects: it initialised COM itself, or the process
// has a multithreaded apartment that the thread implicitly belongs to.
bool threadCanUseCom();

}  // namespace platform::com::detail
