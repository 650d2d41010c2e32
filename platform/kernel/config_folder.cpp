// The user's configuration folder (see config_folder.h).
#include "platform/kernel/config_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::kernel {
namespace {

// Null stands for an unset variable. An empty or relative value is refused too, so the caller
// moves on to its next source.
bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The calling user's home directory in the password database, or empty.
std::string databaseHome() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? size_t(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // The record's strings did not fit: double the buffer and retry. Once it has reached 1
        // MiB, ERANGE counts as a failure and the result is empty.
        if (error == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || !absolute(found->pw_dir)) return {};
        // pw_dir points into buffer, so the text is copied into the returned string before buffer
        // goes.
        return found->pw_dir;
    }
}

}  // namespace

std::string userConfigFolder() {
    std::string folder;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (absolute(config)) {
        folder = config;
    } else {
        const char* home = std::getenv("HOME");
        std::string base = absolute(home) ? std::string(home) : databaseHome();
        if (base.empty()) return {};
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        // A home of "/" would otherwise give "//.config"; "/home/user/" gives
        // "/home/user/.config".
        folder = (base == "/" ? std::string() : base) + "/.config";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace platform::kernel
