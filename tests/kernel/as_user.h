// Test helpers' "as-user": drops this process to another user and runs the rest of the command
// with a runtime folder of that user's own, removed afterwards. Without one the platform would
// fall back to that user's folder in /dev/shm and leave it there.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

template <typename Run>
int runAsUser(uid_t uid, Run&& run) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 70;
    std::string folder = "/tmp/vyx-as-user-XXXXXX";
    const bool made = mkdtemp(folder.data()) != nullptr;
    if (made) setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    const int code = run();
    std::error_code ignored;
    if (made) std::filesystem::remove_all(folder, ignored);
    return code;
}

}  // namespace testsupport
