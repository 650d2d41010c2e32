// Named kernel objects as files in /dev/shm with the Windows name lifetime.
//
// Every process that holds a named object keeps a shared flock on its file. A process that closes
// its last reference tries to take the lock exclusively; when that succeeds nobody else holds the
// object and it removes the name. A holder that was killed never gets that chance, so a creator or
// opener that can take the exclusive lock on an existing file knows the name is stale and removes
// it. A new object is built completely (size reserved, contents initialised, shared lock held) in
// an unnamed file before it is linked under its name, so a visible name always belongs to a live,
// initialised object.
//
// Names are per user: the files live in a directory of the user's that nobody else can create,
// list or replace anything in (the user's runtime directory, or a directory of the user's in
// /dev/shm), the file name carries the user id, files are created 0600, and a file that is not
// owned by the caller or is open to others is refused. A directory that is not the user's alone
// fails the call rather than be used.
#include "platform/kernel/kernel_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform::kernel {
namespace {

constexpr const char* kSharedMemory = "/dev/shm";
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

std::string objectFileName(ObjectKind kind, const std::string& name) {
    return "vyx-" + std::to_string(geteuid()) + "-" + kindTag(kind) + "-" + escapeName(name);
}

DWORD errorFromErrno(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
    case ELOOP: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOSPC:
    case ENOMEM:
    case EFBIG: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_ACCESS_DENIED;
    }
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

// The runtime directory when the environment names one that is the user's alone and is reached
// through no symbolic link (another user's link could lead elsewhere at any time): its descriptor,
// else -1. Every process of the user with the same environment decides alike.
int openRuntimeDirectory(const char* runtime) {
    if (!runtime || runtime[0] != '/') return -1;
    const int fd = openDirectoryWithoutLinks(runtime);
    if (fd >= 0 && privateDirectory(fd)) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

std::string runtimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const int fd = openRuntimeDirectory(runtime);
    if (fd < 0) return {};
    close(fd);
    return runtime;
}

std::string sharedMemoryDirectory() { return std::string(kSharedMemory) + "/vyx-" + std::to_string(geteuid()); }

std::string objectDirectoryPath() {
    std::string runtime = runtimeDirectory();
    return runtime.empty() ? sharedMemoryDirectory() : runtime;
}

// Opens the user's object directory, making the one in /dev/shm when it is missing. Anything in its
// place that is not a real directory of the user's with mode 0700 (another user's squat, a link,
// a directory open to others) is refused: -1 with the error, nothing changed.
int openObjectDirectory(DWORD& error) {
    const int runtime = openRuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"));
    if (runtime >= 0) return runtime;
    const std::string path = sharedMemoryDirectory();
    const bool made = mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        error = errorFromErrno(errno);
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

bool sameFile(int fd, int directory, const std::string& name) {
    struct stat a, b;
    if (fstat(fd, &a) != 0 || fstatat(directory, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lockFile(int fd, int operation) {
    int r;
    do {
        r = flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

uint64_t pageRounded(uint64_t size) {
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// A new object not yet visible under its name; `tempName` is set only when the directory does not
// offer unnamed files.
struct Unlinked {
    int directory = -1;
    int fd = -1;
    std::string tempName;
    ~Unlinked() {
        if (!tempName.empty()) unlinkat(directory, tempName.c_str(), 0);
        if (fd >= 0) close(fd);
    }
};

bool makeUnlinked(Unlinked& file, int directory, uint64_t size, DWORD& error) {
    file.directory = directory;
    file.fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file.fd < 0) {
        static std::atomic<unsigned> counter{0};
        file.tempName = "vyx-" + std::to_string(geteuid()) + "-tmp-" + std::to_string(getpid()) + "-" +
                        std::to_string(counter++);
        file.fd = openat(directory, file.tempName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (file.fd < 0) {
            file.tempName.clear();
            error = errorFromErrno(errno);
            return false;
        }
    }
    fchmod(file.fd, 0600);  // exactly owner read/write, whatever the umask
    uint64_t bytes = pageRounded(size);
    if (ftruncate(file.fd, static_cast<off_t>(bytes)) != 0) {
        error = errorFromErrno(errno);
        return false;
    }
    // Reserve the memory now: a full tmpfs must fail here, not raise SIGBUS at the first write.
    int r = posix_fallocate(file.fd, 0, static_cast<off_t>(bytes));
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
        error = errorFromErrno(r);
        return false;
    }
    return true;
}

// Links the new object under `name`: 0 on success, else the errno (EEXIST when the name exists).
int linkUnder(const Unlinked& file, int directory, const std::string& name) {
    if (!file.tempName.empty())
        return linkat(directory, file.tempName.c_str(), directory, name.c_str(), 0) == 0 ? 0 : errno;
    std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    if (linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    int e = errno;
    if (e == ENOENT && linkat(file.fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return e;
}

struct LocalRegistry {
    std::mutex lock;
    std::map<std::pair<int, std::string>, std::weak_ptr<Object>> objects;
};

LocalRegistry& localRegistry() {
    return processSingleton<LocalRegistry>();
}

}  // namespace

std::string namedObjectFile(ObjectKind kind, const std::string& name) {
    return objectDirectoryPath() + "/" + objectFileName(kind, name);
}

std::unique_ptr<NamedFile> NamedFile::createOrOpenImpl(ObjectKind kind, const std::string& name, uint64_t size,
                                                       bool create, InitFn init, void* ctx, Result& result,
                                                       DWORD& error) {
    result = Result::Failed;
    error = ERROR_SUCCESS;
    if (name.empty()) {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    if (escapeName(name).size() > kMaxEscapedName) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    // Allocated before any descriptor exists: no allocation can fail once the name is ours.
    std::unique_ptr<NamedFile> file(new NamedFile(-1, -1, objectFileName(kind, name), 0));
    const std::string& path = file->name_;
    file->directory_ = openObjectDirectory(error);
    const int directory = file->directory_;
    if (directory < 0) return nullptr;

    Unlinked fresh;
    if (create) {
        if (!makeUnlinked(fresh, directory, size, error)) return nullptr;
        if (init && !init(ctx, fresh.fd)) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        if (lockFile(fresh.fd, LOCK_SH) != 0) {
            error = errorFromErrno(errno);
            return nullptr;
        }
    }

    // Each pass either finishes or has seen the name vanish or be replaced; bounded so that a
    // pathological churn of other processes cannot keep us here.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (create) {
            int e = linkUnder(fresh, directory, path);
            if (e == 0) {
                file->fd_ = fresh.fd;
                file->size_ = pageRounded(size);
                fresh.fd = -1;
                result = Result::Created;
                return file;
            }
            if (e != EEXIST) {
                error = errorFromErrno(e);
                return nullptr;
            }
        }

        int fd = openat(directory, path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) {
                if (create) continue;  // removed since our link attempt: try again
                result = Result::NotFound;
                error = ERROR_FILE_NOT_FOUND;
                return nullptr;
            }
            error = errorFromErrno(errno);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
            close(fd);
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        if (lockFile(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: every holder died without removing the name.
            if (sameFile(fd, directory, path)) unlinkat(directory, path.c_str(), 0);
            close(fd);
            continue;
        }
        if (errno != EWOULDBLOCK || lockFile(fd, LOCK_SH) != 0) {
            error = errorFromErrno(errno);
            close(fd);
            return nullptr;
        }
        // The exclusive holder we waited for may have been the last closer removing the name.
        if (!sameFile(fd, directory, path) || fstat(fd, &st) != 0) {
            close(fd);
            continue;
        }
        file->fd_ = fd;
        file->size_ = static_cast<uint64_t>(st.st_size);
        result = Result::Opened;
        return file;
    }
    error = ERROR_ACCESS_DENIED;
    return nullptr;
}

NamedFile::~NamedFile() {
    if (fd_ >= 0) {
        // Only the last holder gets the exclusive lock; it removes the name. A failed attempt drops
        // our shared lock, which is what closing does anyway.
        if (lockFile(fd_, LOCK_EX | LOCK_NB) == 0 && sameFile(fd_, directory_, name_))
            unlinkat(directory_, name_.c_str(), 0);
        close(fd_);
    }
    if (directory_ >= 0) close(directory_);
}

std::shared_ptr<Object> findOrMakeNamed(ObjectKind kind, const std::string& name, const MakeNamedFn& make,
                                        bool& existed, DWORD& error) {
    LocalRegistry& r = localRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto key = std::make_pair(static_cast<int>(kind), name);
    auto it = r.objects.find(key);
    if (it != r.objects.end()) {
        if (std::shared_ptr<Object> object = it->second.lock()) {
            existed = true;
            error = ERROR_SUCCESS;
            return object;
        }
        r.objects.erase(it);
    }
    std::shared_ptr<Object> object = make(existed, error);
    if (object) r.objects[key] = object;
    return object;
}

HANDLE finishCreate(const std::shared_ptr<Object>& object, bool existed, DWORD error) {
    if (!object) {
        SetLastError(error);
        return nullptr;
    }
    HANDLE h = insertHandle(object);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace platform::kernel
