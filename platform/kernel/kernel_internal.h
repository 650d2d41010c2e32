// Internals of the kernel-object family: the per-process handle table and the named-object store.
#pragma once

#include "platform/kernel/winbase.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>

namespace platform::kernel {

// A process-wide object made on first use in static storage and never destroyed: making it cannot
// fail for want of memory, and it outlives every library destructor that might still use it.
template <typename T>
T& processSingleton() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T;
    return *object;
}

enum class ObjectKind { Mutex, Event, Mapping };

// A kernel object that handles refer to. Handles hold shared owners; the object goes when the last
// handle (or, for a mapping, the last view) goes.
struct Object {
    explicit Object(ObjectKind k) : kind(k) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    const ObjectKind kind;
};

// Handle table: handles are opaque tokens, never reused within a process, so a closed or foreign
// handle is recognised as invalid instead of touching freed memory.
HANDLE insertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> lookupHandle(HANDLE handle);
bool removeHandle(HANDLE handle);

// A named object's backing file in the user's object directory (named.cpp). While a NamedFile
// exists its process holds a shared flock on the file; the file (and so the name) is removed by the
// last holder, or by the next creator or opener when every holder died without removing it.
class NamedFile {
public:
    enum class Result { Created, Opened, NotFound, Failed };
    // Initialises a new object's file before its name becomes visible; false fails the creation.
    using InitFn = std::function<bool(int fd)>;

    // What creating or opening a name came to: the file when the object was created or opened,
    // else null with the Win32 error.
    struct Outcome {
        std::unique_ptr<NamedFile> file;
        Result result = Result::Failed;
        DWORD error = ERROR_SUCCESS;
    };

    // Creates the object (initialising it with `init`) or opens the existing one. `size` is the
    // file size of a new object; an existing one keeps its own.
    static Outcome createOrOpen(ObjectKind kind, const std::string& name, uint64_t size, const InitFn& init) {
        return createOrOpenImpl(kind, name, size, &init);
    }
    static Outcome open(ObjectKind kind, const std::string& name) {
        return createOrOpenImpl(kind, name, 0, nullptr);
    }

    ~NamedFile();
    NamedFile(const NamedFile&) = delete;
    NamedFile& operator=(const NamedFile&) = delete;

    int fd() const { return fd_; }
    uint64_t size() const { return size_; }

private:
    NamedFile(int fd, int directory, std::string name, uint64_t size)
        : fd_(fd), directory_(directory), name_(std::move(name)), size_(size) {}
    // With `init`, creates or opens; without, only opens.
    static Outcome createOrOpenImpl(ObjectKind kind, const std::string& name, uint64_t size, const InitFn* init);
    int fd_;
    int directory_;     // the object directory, held open: the file is always found in the same one
    std::string name_;  // file name within it
    uint64_t size_;
};

// One process holds one instance per named object, as Windows has one kernel object per name:
// the process's instance is returned when it exists, else `make` creates or opens it (setting
// `existed` and, on failure, `error`). Runs under the process's name lock.
using MakeNamedFn = std::function<std::shared_ptr<Object>(bool& existed, DWORD& error)>;
std::shared_ptr<Object> findOrMakeNamed(ObjectKind kind, const std::string& name, const MakeNamedFn& make,
                                        bool& existed, DWORD& error);

// The object of a Create* call: with a name, the process's instance of the named object or the one
// `makeNamed` creates or opens; without, a new one from `makeUnnamed(error)`. Null on failure, with
// the Win32 error in `error`. The makers become a MakeNamedFn inside the try, as that may allocate.
template <typename MakeNamed, typename MakeUnnamed>
std::shared_ptr<Object> createObject(ObjectKind kind, const char* name, MakeNamed&& makeNamed,
                                     MakeUnnamed&& makeUnnamed, bool& existed, DWORD& error) {
    try {
        return name ? findOrMakeNamed(kind, name, makeNamed, existed, error) : makeUnnamed(error);
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
}

// The end of a Create* call: a new handle on `object`, or null with `error` as the last error. The
// last error of a new handle is ERROR_ALREADY_EXISTS when the object existed before.
HANDLE finishCreate(const std::shared_ptr<Object>& object, bool existed, DWORD error);

// An Open* call: a new handle on the process's instance of the named object or the one `make`
// opens, or null with the last error set.
template <typename MakeNamed>
HANDLE openNamed(ObjectKind kind, const char* name, MakeNamed&& make) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Object> object;
    try {
        object = findOrMakeNamed(kind, name, make, existed, error);
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return finishCreate(object, false, error);
}

// Runs the body of an API call that allocates: running out of memory makes the call fail (0, FALSE
// or a null handle) with ERROR_NOT_ENOUGH_MEMORY, as the Win32 call reports it.
template <typename Body>
auto failOnNoMemory(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return decltype(body()){};
    }
}

uint64_t monotonicNanoseconds();

}  // namespace platform::kernel
