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
#include "platform/kernel/object_directory.h"
#include "platform/kernel/win32_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform::kernel {
namespace {

// Passes over a name that other processes remove or replace under us: each pass either finishes or
// has seen that happen, so only a pathological churn of other processes reaches the bound.
constexpr int kMaxNamePasses = 1000;

// A failed system call's Win32 error, as the kernel objects report it. A size beyond what a file
// may have is a mapping that cannot be backed, as for want of memory.
DWORD errorFromErrno(int e) {
    return e == EFBIG ? ERROR_NOT_ENOUGH_MEMORY : win32ErrorFromErrno(e, ERROR_ACCESS_DENIED);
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


// Makes the new object (size reserved, initialised, our shared lock held) before it has a name.
bool makeFresh(Unlinked& fresh, int directory, uint64_t size, const NamedFile::InitFn& init, DWORD& error) {
    if (!makeUnlinked(fresh, directory, size, error)) return false;
    if (init && !init(fresh.fd)) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    if (lockFile(fresh.fd, LOCK_SH) != 0) {
        error = errorFromErrno(errno);
        return false;
    }
    return true;
}

// One attempt to join the holders of the object already under a name.
enum class Join { Joined, Absent, Retry, Failed };

// Opens the file under `name` and takes a shared lock on it, as every holder does: Joined with its
// descriptor and size. A stale file (nobody holds it) is removed, and a file replaced while we
// waited for the lock is let go: Retry, for the name to be looked at afresh.
Join joinExisting(int directory, const std::string& name, int& fd, uint64_t& size, DWORD& error) {
    fd = openat(directory, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return Join::Absent;
        error = errorFromErrno(errno);
        return Join::Failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        error = ERROR_ACCESS_DENIED;
        return Join::Failed;
    }
    if (lockFile(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: every holder died without removing the name.
        if (sameFile(fd, directory, name)) unlinkat(directory, name.c_str(), 0);
        close(fd);
        return Join::Retry;
    }
    if (errno != EWOULDBLOCK || lockFile(fd, LOCK_SH) != 0) {
        error = errorFromErrno(errno);
        close(fd);
        return Join::Failed;
    }
    // The exclusive holder we waited for may have been the last closer removing the name.
    if (!sameFile(fd, directory, name) || fstat(fd, &st) != 0) {
        close(fd);
        return Join::Retry;
    }
    size = static_cast<uint64_t>(st.st_size);
    return Join::Joined;
}

NamedFile::Outcome failure(DWORD error, NamedFile::Result result = NamedFile::Result::Failed) {
    NamedFile::Outcome outcome;
    outcome.result = result;
    outcome.error = error;
    return outcome;
}

}  // namespace

NamedFile::Outcome NamedFile::createOrOpenImpl(ObjectKind kind, const std::string& name, uint64_t size,
                                               const InitFn* init) {
    if (name.empty()) return failure(ERROR_INVALID_NAME);
    if (!objectNameFits(name)) return failure(ERROR_FILENAME_EXCED_RANGE);
    // Allocated before any descriptor exists: no allocation can fail once the name is ours.
    std::unique_ptr<NamedFile> file(new NamedFile(-1, -1, objectFileName(kind, name), 0));
    DWORD error = ERROR_SUCCESS;
    file->directory_ = openObjectDirectory(error);
    if (file->directory_ < 0) return failure(error);

    Unlinked fresh;
    if (init && !makeFresh(fresh, file->directory_, size, *init, error)) return failure(error);
    for (int pass = 0; pass < kMaxNamePasses; ++pass) {
        if (init) {
            const int e = linkUnder(fresh, file->directory_, file->name_);
            if (e == 0) {
                file->fd_ = fresh.fd;
                file->size_ = pageRounded(size);
                fresh.fd = -1;
                return Outcome{std::move(file), Result::Created, ERROR_SUCCESS};
            }
            if (e != EEXIST) return failure(errorFromErrno(e));
        }
        int fd = -1;
        uint64_t existing = 0;
        switch (joinExisting(file->directory_, file->name_, fd, existing, error)) {
        case Join::Joined:
            file->fd_ = fd;
            file->size_ = existing;
            return Outcome{std::move(file), Result::Opened, ERROR_SUCCESS};
        case Join::Absent:
            if (init) continue;  // removed since our link attempt: try again
            return failure(ERROR_FILE_NOT_FOUND, Result::NotFound);
        case Join::Retry: continue;
        case Join::Failed: return failure(error);
        }
    }
    return failure(ERROR_ACCESS_DENIED);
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
