// Test views into the kernel objects, read from outside the way another process of the user could.
#include "platform/kernel/diagnostics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform::kernel {

unsigned activeTimerPeriods() { return timerPeriodsInForce(); }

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
