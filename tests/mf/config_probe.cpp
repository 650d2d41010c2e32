// Shows where a process finds its registry store and its test cameras when its environment names
// no usable configuration folder.
//
//   config_probe PASSWD HOME [NAME=VALUE]...
//
// Runs with PASSWD in place of the password database (in mount and, unprivileged, user
// namespaces of its own, so nothing outside changes), sets each NAME to VALUE (an empty VALUE
// unsets it), creates HKEY_CURRENT_USER\Software\Config Probe and prints "registry <status>",
// then the listed cameras' names, one a line, then "end". Prints "not replaced" and does nothing
// else when the system does not let it replace the password database, or the user's home in it
// is not HOME (a cache of the database in another process, say).
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/winreg.h"
#include "platform/mfapi.h"
#include "tests/mf/test_cameras.h"

namespace {

bool writeFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
}

// The process keeps its user and group ids; only its view of /etc/passwd changes.
bool replacePasswordDatabase(const char* passwd) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return false;
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    // Private first, so that the bind mount below never reaches the rest of the system.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(passwd, "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: config_probe PASSWD HOME [NAME=VALUE]...\n");
        return 64;
    }
    const passwd* user = replacePasswordDatabase(argv[1]) ? getpwuid(getuid()) : nullptr;
    if (user == nullptr || std::strcmp(user->pw_dir, argv[2]) != 0) {
        std::printf("not replaced\n");
        return 0;
    }
    for (int i = 3; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq == nullptr) return 64;
        const std::string name(argv[i], size_t(eq - argv[i]));
        if (eq[1] == 0) unsetenv(name.c_str());
        else setenv(name.c_str(), eq + 1, 1);
    }

    HKEY key = nullptr;
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Config Probe", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    std::printf("registry %ld\n", long(status));

    if (FAILED(MFStartup(MF_VERSION))) return 1;
    for (const Device& device : listDevices()) std::printf("%s\n", narrow(device.name).c_str());
    std::printf("end\n");
    MFShutdown();
    return 0;
}
