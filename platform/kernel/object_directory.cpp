// The user's object directory and the file names of named objects in it.
#include "platform/kernel/object_directory.h"

#include "platform/kernel/win32_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::kernel {
namespace {

constexpr const char* kSharedMemory = "/dev/shm";
// Longest escaped name: with the prefix, well within a file name's 255 bytes.
constexpr size_t kMaxEscapedName = 200;

const char* kindTag(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Mutex: return "mutex";
    case ObjectKind::Event: return "event";
    case ObjectKind::Mapping: return "map";
    }
    return "object";
}

std::string escapeName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A directory that only the calling user can enter, list or change.
bool privateDirectory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

int openDirectory(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }

// Opens the directory of an absolute path one component at a time, following no symbolic link in
// any of them: O_NOFOLLOW on the whole path would look at the last component only, and not even
// at that one when the path ends in "/" or "/.". -1 when a component is a link or missing.
int openDirectoryWithoutLinks(const char* path) {
    if (path[0] != '/') return -1;
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char* rest = path;
    while (dir >= 0) {
        while (*rest == '/') ++rest;
        if (*rest == 0) break;
        const char* end = std::strchr(rest, '/');
        const std::string part(rest, end ? size_t(end - rest) : std::strlen(rest));
        rest += part.size();
        if (part == ".") continue;
        // O_PATH: directories on the way need only be searchable, as for an ordinary open.
        const int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
        struct stat st;
        if (dir >= 0 && (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
            close(dir);
            dir = -1;
        }
    }
    if (dir < 0) return -1;
    const int opened = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    return opened;
}

}  // namespace

std::string objectFileName(ObjectKind kind, const std::string& name) {
    return "vyx-" + std::to_string(geteuid()) + "-" + kindTag(kind) + "-" + escapeName(name);
}

bool objectNameFits(const std::string& name) { return escapeName(name).size() <= kMaxEscapedName; }

int openRuntimeDirectory(const char* runtime) {
    if (!runtime || runtime[0] != '/') return -1;
    const int fd = openDirectoryWithoutLinks(runtime);
    if (fd >= 0 && privateDirectory(fd)) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

std::string sharedMemoryDirectory() { return std::string(kSharedMemory) + "/vyx-" + std::to_string(geteuid()); }

int openObjectDirectory(DWORD& error) {
    const int runtime = openRuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"));
    if (runtime >= 0) return runtime;
    const std::string path = sharedMemoryDirectory();
    const bool made = mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        error = win32ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
        return -1;
    }
    int fd = openDirectory(path.c_str());
    if (fd < 0) {
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    if (made) fchmod(fd, 0700);  // ours since a moment ago: exactly 0700, whatever the umask
    if (!privateDirectory(fd)) {
        close(fd);
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return fd;
}

}  // namespace platform::kernel
