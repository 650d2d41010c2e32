// Test views into the kernel objects, read from outside the way another process of the user could.
#include "platform/kernel/diagnostics.h"

#include "platform/kernel/object_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform::kernel {

std::string namedObjectFile(ObjectKind kind, const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const int fd = openRuntimeDirectory(runtime);
    if (fd >= 0) close(fd);
    return (fd >= 0 ? std::string(runtime) : sharedMemoryDirectory()) + "/" + objectFileName(kind, name);
}

bool namedObjectHeld(ObjectKind kind, const std::string& name) {
    const int fd = open(namedObjectFile(kind, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Every holder keeps a shared lock: an exclusive one is free only on a stale file.
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    close(fd);
    return r != 0;
}

}  // namespace platform::kernel
