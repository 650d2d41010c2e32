// Mutexes, events and WaitForSingleObject.
//
// A mutex is a robust, recursive pthread mutex (process-shared when named, in its own small
// segment): when its owner dies the next waiter gets it with WAIT_ABANDONED. An event is one
// 32-bit state word waited on with futexes, so a waiter or setter that dies leaves nothing behind.
#include "platform/kernel/kernel_internal.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <new>

namespace platform::kernel {
namespace {

// Each kind of block starts with its own magic number, which mapFile checks before a mapped file
// is used as that kind.
constexpr uint32_t kMutexMagic = 0x4D585956;  // "VYXM"
constexpr uint32_t kEventMagic = 0x45585956;  // "VYXE"

// This layout is shared memory for a named mutex: every process that maps the file must agree on
// the field order and sizes, so a change here breaks sharing with a process built with the old
// layout.
struct MutexBlock {
    uint32_t magic;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

struct EventBlock {
    uint32_t magic;
    // Fixed when the block is initialised and only read afterwards, so waitEvent can read it
    // without an atomic.
    uint32_t manualReset;
    // Holds 0 or 1, never a count: setting an event that is already set changes nothing.
    std::atomic<uint32_t> signaled;
};
// The kernel compares the raw 32-bit word in memory, so the atomic must be that plain word with no
// lock beside it.
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex word");

// A block either in a mapped named file or on the heap.
template <typename Block>
struct BlockStorage {
    // Holding the file holds its shared lock, and so the name, for as long as the object lives. As
    // a member it is destroyed after the owning object's destructor body, that is, after the
    // munmap there.
    std::unique_ptr<NamedFile> file;
    // Stays null for a heap block; the destructors use this to choose between munmap and delete.
    void* map = nullptr;
    Block* block = nullptr;

    // Takes ownership of the file in every case. On failure the members stay untouched, so the
    // object's destructor finds no block, and the file is closed when the parameter goes away.
    bool mapFile(std::unique_ptr<NamedFile> f, uint32_t magic, DWORD& error) {
        // Checked before mapping, because touching a page wholly past the end of the file would
        // raise SIGBUS at the magic test below.
        if (f->size() < sizeof(Block)) {
            error = ERROR_INVALID_HANDLE;  // a name of this kind that is not one of ours
            return false;
        }
        void* p = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, f->fd(), 0);
        if (p == MAP_FAILED) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
        if (static_cast<Block*>(p)->magic != magic) {
            munmap(p, sizeof(Block));
            error = ERROR_INVALID_HANDLE;
            return false;
        }
        file = std::move(f);
        map = p;
        block = static_cast<Block*>(p);
        return true;
    }
};

// Turns a relative time-out into an absolute monotonic time, so a wait that is interrupted and
// resumed does not grow longer.
timespec deadlineAfter(DWORD milliseconds) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += milliseconds / 1000;
    ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // One carry is enough, since both parts are below a second. With the clock at 10.7 s and 1500
    // ms, the sums are 11 s and 1200000000 ns, which become 12 s and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool initMutex(pthread_mutex_t* m, bool shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // Without this attribute the mutex may only be used by threads of the process that initialised
    // it.
    if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    int r = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return r == 0;
}

// Thread id of the owner of a robust mutex (0: free), from its lock word.
pid_t ownerOf(const pthread_mutex_t* m) {
    // Reads glibc's internal lock word. The mask strips the flag bits for waiters and a dead
    // owner, leaving only the thread id.
    return static_cast<pid_t>(reinterpret_cast<const std::atomic<int>*>(&m->__data.__lock)->load() &
                              FUTEX_TID_MASK);
}

// True while a thread of this process owns the mutex: its memory must then stay mapped, because
// the thread's robust-mutex list still points into it.
bool ownedInThisProcess(const pthread_mutex_t* m) {
    pid_t owner = ownerOf(m);
    // Signal 0 delivers nothing and only tests whether the thread exists in this process. An owner
    // in another process gives false: its robust list points into its own mapping, so ours may go.
    return owner != 0 && syscall(SYS_tgkill, getpid(), owner, 0) == 0;
}

struct MutexObject : Object {
    MutexObject() : Object(ObjectKind::Mutex) {}
    ~MutexObject() override {
        // There is no block when mapping the file or initialising the mutex failed.
        if (!storage.block) return;
        bool owned = ownedInThisProcess(&storage.block->mutex);
        if (storage.map) {
            // A block that is still owned is neither unmapped nor freed, here or in the heap case
            // below, and so remains until the process ends.
            if (!owned) munmap(storage.map, sizeof(MutexBlock));
        } else if (!owned) {
            pthread_mutex_destroy(&storage.block->mutex);
            delete storage.block;
        }
    }
    BlockStorage<MutexBlock> storage;
};

struct EventObject : Object {
    EventObject() : Object(ObjectKind::Event) {}
    ~EventObject() override {
        if (storage.map)
            munmap(storage.map, sizeof(EventBlock));
        else
            delete storage.block;
    }
    BlockStorage<EventBlock> storage;
};

// Returns -1 with errno set on failure. The operations are passed without the private flag, so
// they also reach waiters in other processes that map the same word. A wait's timeout is an
// absolute monotonic time, as FUTEX_WAIT_BITSET takes it; FUTEX_WAKE ignores the last argument.
long futexCall(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

// The mutex is recursive, so a thread that already owns it gets WAIT_OBJECT_0 at once and owes one
// more ReleaseMutex.
DWORD waitMutex(MutexObject& m, DWORD milliseconds) {
    pthread_mutex_t* mutex = &m.storage.block->mutex;
    int r;
    if (milliseconds == 0) {
        r = pthread_mutex_trylock(mutex);
    } else if (milliseconds == INFINITE) {
        r = pthread_mutex_lock(mutex);
    } else {
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer follows an abandoned mutex through trylock but not through the
        // timed locks: poll it instead.
        const uint64_t end = monotonicNanoseconds() + static_cast<uint64_t>(milliseconds) * 1000000ull;
        while ((r = pthread_mutex_trylock(mutex)) == EBUSY && monotonicNanoseconds() < end) usleep(500);
#else
        timespec deadline = deadlineAfter(milliseconds);
        // The clock must be the one deadlineAfter reads; changes to the wall clock then do not
        // move the deadline.
        r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
    }
    switch (r) {
    case 0: return WAIT_OBJECT_0;
    case EOWNERDEAD:
        // The caller owns the mutex now, but it must be marked consistent before it is unlocked.
        // Otherwise it becomes permanently unusable and later waits end in the default case.
        pthread_mutex_consistent(mutex);
        return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT: return WAIT_TIMEOUT;
    default: SetLastError(ERROR_INVALID_HANDLE); return WAIT_FAILED;
    }
}

// Tests the word, sleeps while it is 0 and tests again after each wake-up, since being woken does
// not prove that the event is still set.
DWORD waitEvent(EventObject& e, DWORD milliseconds) {
    EventBlock* b = e.storage.block;
    const bool manual = b->manualReset != 0;
    // For INFINITE this value is unused: the futex call gets a null timeout instead.
    timespec deadline = deadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);
    for (;;) {
        if (manual) {
            if (b->signaled.load() != 0) return WAIT_OBJECT_0;
        } else {
            uint32_t expected = 1;
            // Testing and clearing in one atomic step lets a single waiter through for each set,
            // even when several wake together.
            if (b->signaled.compare_exchange_strong(expected, 0)) return WAIT_OBJECT_0;
        }
        if (milliseconds == 0) return WAIT_TIMEOUT;
        // The kernel sleeps only if the word is still 0. A set that lands between the test above
        // and this call makes it return at once, so the wake-up is not lost; that return and an
        // interrupting signal both go round the loop.
        long r = futexCall(&b->signaled, FUTEX_WAIT_BITSET, 0, milliseconds == INFINITE ? nullptr : &deadline);
        if (r != 0 && errno == ETIMEDOUT) {
            // One last look: a set that raced with the time-out still counts.
            if (manual ? b->signaled.load() != 0 : [&] {
                    uint32_t one = 1;
                    return b->signaled.compare_exchange_strong(one, 0);
                }())
                return WAIT_OBJECT_0;
            return WAIT_TIMEOUT;
        }
    }
}

template <typename T>
std::shared_ptr<T> lookupAs(HANDLE handle, ObjectKind kind) {
    // The kind is compared before the cast, which does no check of its own. The returned pointer
    // keeps the object alive while the caller uses its block.
    std::shared_ptr<Object> object = lookupHandle(handle);
    if (!object || object->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

std::shared_ptr<Object> makeNamedMutex(const std::string& name, bool create, bool& existed, DWORD& error) {
    auto object = std::make_shared<MutexObject>();
    NamedFile::Outcome named;
    if (create) {
        // Runs on the file while it has no name yet, so no other process can see a half-built
        // mutex. A false result makes the creation fail.
        auto init = [](int fd) {
            void* p = mmap(nullptr, sizeof(MutexBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) return false;
            auto* block = static_cast<MutexBlock*>(p);
            bool ok = initMutex(&block->mutex, true);
            block->magic = kMutexMagic;
            munmap(p, sizeof(MutexBlock));
            return ok;
        };
        named = NamedFile::createOrOpen(ObjectKind::Mutex, name, sizeof(MutexBlock), init);
    } else {
        named = NamedFile::open(ObjectKind::Mutex, name);
    }
    error = named.error;
    if (!named.file) return nullptr;
    existed = named.result == NamedFile::Result::Opened;
    // From here the storage owns the file. If mapping fails, the error from mapFile replaces the
    // one copied above.
    if (!object->storage.mapFile(std::move(named.file), kMutexMagic, error)) return nullptr;
    return object;
}

std::shared_ptr<Object> makeNamedEvent(const std::string& name, bool manualReset, bool initialState, bool& existed,
                                       DWORD& error) {
    auto object = std::make_shared<EventObject>();
    // This may run even when the name turns out to exist; the fresh file is then discarded. An
    // opener therefore gets the existing event's reset mode and state, and its own arguments have
    // no effect.
    auto init = [&](int fd) {
        void* p = mmap(nullptr, sizeof(EventBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        auto* block = static_cast<EventBlock*>(p);
        block->manualReset = manualReset ? 1 : 0;
        block->signaled.store(initialState ? 1 : 0);
        block->magic = kEventMagic;
        munmap(p, sizeof(EventBlock));
        return true;
    };
    NamedFile::Outcome named = NamedFile::createOrOpen(ObjectKind::Event, name, sizeof(EventBlock), init);
    error = named.error;
    if (!named.file) return nullptr;
    existed = named.result == NamedFile::Result::Opened;
    if (!object->storage.mapFile(std::move(named.file), kEventMagic, error)) return nullptr;
    return object;
}

HANDLE createEvent(BOOL manualReset, BOOL initialState, const char* name) {
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Object> object = createObject(
        ObjectKind::Event, name,
        [&](bool& ex, DWORD& err) { return makeNamedEvent(name, manualReset, initialState, ex, err); },
        [&](DWORD&) -> std::shared_ptr<Object> {
            auto e = std::make_shared<EventObject>();
            // The storage's map pointer stays null, which marks this block as one to delete.
            e->storage.block = new EventBlock{kEventMagic, manualReset ? 1u : 0u, {initialState ? 1u : 0u}};
            return e;
        },
        existed, error);
    return finishCreate(object, existed, error);
}

}  // namespace
}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Object> object = createObject(
        ObjectKind::Mutex, name, [&](bool& ex, DWORD& err) { return makeNamedMutex(name, true, ex, err); },
        [](DWORD& err) -> std::shared_ptr<Object> {
            auto m = std::make_shared<MutexObject>();
            m->storage.block = new MutexBlock{kMutexMagic, 0, {}};
            if (!initMutex(&m->storage.block->mutex, false)) {
                delete m->storage.block;
                // Cleared so that the destructor, which runs as this function returns, does not
                // touch the block just deleted.
                m->storage.block = nullptr;
                err = ERROR_NOT_ENOUGH_MEMORY;
                return nullptr;
            }
            return m;
        },
        existed, error);
    // Initial ownership applies only to a new mutex. When the name existed, the caller does not
    // own it and learns so from ERROR_ALREADY_EXISTS, set by finishCreate, which must come after
    // this wait.
    if (object && initialOwner && !existed) waitMutex(static_cast<MutexObject&>(*object), INFINITE);
    return finishCreate(object, existed, error);
}

HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR name) {
    return openNamed(ObjectKind::Mutex, name,
                     [&](bool& ex, DWORD& err) { return makeNamedMutex(name, false, ex, err); });
}

BOOL WINAPI ReleaseMutex(HANDLE handle) {
    auto m = lookupAs<MutexObject>(handle, ObjectKind::Mutex);
    if (!m) return FALSE;
    pthread_mutex_t* mutex = &m->storage.block->mutex;
    // The lock word names the owner until the last recursive level is released: after two waits,
    // the first release leaves the thread as owner and the second frees the mutex. The comparison
    // needs GetCurrentThreadId to be the kernel's thread id.
    if (ownerOf(mutex) != static_cast<pid_t>(GetCurrentThreadId()) || pthread_mutex_unlock(mutex) != 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return createEvent(manualReset, initialState, name);
}

static HANDLE CreateEventWImpl(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (!name) return createEvent(manualReset, initialState, nullptr);
    // With length -1 the result counts the terminator: "abc" gives 4, so the buffer has 4 bytes
    // and is cut to 3 after the conversion.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow.data(), bytes, nullptr, nullptr);
    narrow.resize(static_cast<size_t>(bytes) - 1);
    return createEvent(manualReset, initialState, narrow.c_str());
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return failOnNoMemory([&] { return CreateEventWImpl(attributes, manualReset, initialState, name); });
}

BOOL WINAPI SetEvent(HANDLE handle) {
    auto e = lookupAs<EventObject>(handle, ObjectKind::Event);
    if (!e) return FALSE;
    // The store must come before the wake, or a woken waiter could still read 0 and go back to
    // sleep.
    e->storage.block->signaled.store(1);
    // Wakes every waiter. With manual reset they can all pass; with auto reset one takes the
    // signal and the rest sleep again until their original deadlines.
    futexCall(&e->storage.block->signaled, FUTEX_WAKE, INT_MAX, nullptr);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
    auto e = lookupAs<EventObject>(handle, ObjectKind::Event);
    if (!e) return FALSE;
    // Nobody needs waking, since waiters sleep only while the word is 0.
    e->storage.block->signaled.store(0);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<Object> object = lookupHandle(handle);  // keeps the object alive during the wait
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // The kind decides which cast is valid; an object of another kind cannot be waited on here and
    // fails as an invalid handle.
    switch (object->kind) {
    case ObjectKind::Mutex: return waitMutex(static_cast<MutexObject&>(*object), milliseconds);
    case ObjectKind::Event: return waitEvent(static_cast<EventObject&>(*object), milliseconds);
    default: SetLastError(ERROR_INVALID_HANDLE); return WAIT_FAILED;
    }
}

}  // extern "C"
