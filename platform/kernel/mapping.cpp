// Page-file-backed file mappings, their views and VirtualQuery.
#include "platform/kernel/kernel_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

namespace platform::kernel {
namespace {

struct MappingObject : Object {
    MappingObject() : Object(ObjectKind::Mapping) {}
    ~MappingObject() override {
        // For a named mapping fd is only a copy of the number that file owns, and closing it here
        // as well would close it twice. An unnamed mapping has no file and closes its own.
        if (!file && fd >= 0) close(fd);
    }
    std::unique_ptr<NamedFile> file;  // named: owns the descriptor
    int fd = -1;
    uint64_t size = 0;
    bool writable = true;
};

// A mapped view keeps its mapping object (and so its name) alive, as on Windows.
struct View {
    // Rounded up to whole pages, since the kernel maps whole pages; unmapping and VirtualQuery
    // both rely on it.
    size_t length;
    DWORD protect;
    std::shared_ptr<MappingObject> mapping;
};

// Keyed by the base address mmap returned. The lock guards the map, and views do not overlap, so
// the nearest key at or below an address is the only candidate to hold it.
struct ViewTable {
    std::mutex lock;
    std::map<uintptr_t, View> views;
};

ViewTable& views() {
    return processSingleton<ViewTable>();
}

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// With 4096-byte pages, 5000 becomes 8192, and 8192 stays 8192.
size_t pageRounded(uint64_t size) {
    size_t page = pageSize();
    return static_cast<size_t>((size + page - 1) / page * page);
}

std::shared_ptr<Object> makeNamedMapping(const std::string& name, bool create, uint64_t size, bool writable,
                                         bool& existed, DWORD& error) {
    auto object = std::make_shared<MappingObject>();
    const auto ready = [](int) { return true; };  // a new mapping's zero bytes are its contents
    NamedFile::Outcome named = create ? NamedFile::createOrOpen(ObjectKind::Mapping, name, size, ready)
                                      : NamedFile::open(ObjectKind::Mapping, name);
    error = named.error;
    if (!named.file) return nullptr;
    existed = named.result == NamedFile::Result::Opened;
    object->fd = named.file->fd();
    // The file's size, not the requested one: an existing mapping keeps the size it was created
    // with.
    object->size = named.file->size();
    object->writable = writable;
    object->file = std::move(named.file);
    return object;
}

std::shared_ptr<Object> makeUnnamedMapping(uint64_t size, bool writable, DWORD& error) {
    auto object = std::make_shared<MappingObject>();
    object->fd = memfd_create("vyx-mapping", MFD_CLOEXEC);
    if (object->fd < 0) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    object->size = pageRounded(size);
    // ftruncate sets the length, and posix_fallocate then reserves the memory, so that a shortage
    // appears here and not as a SIGBUS on first touch. posix_fallocate returns its error where
    // ftruncate sets errno, hence the two forms.
    int r = ftruncate(object->fd, static_cast<off_t>(object->size)) == 0
                ? posix_fallocate(object->fd, 0, static_cast<off_t>(object->size))
                : errno;
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        // Dropping object closes the descriptor through its destructor.
        return nullptr;
    }
    object->writable = writable;
    return object;
}

// Takes the permission field of a maps line: "rw-p" gives PAGE_READWRITE, "r-xp"
// PAGE_EXECUTE_READ. Without read permission the answer is PAGE_NOACCESS, whatever the other
// letters say.
DWORD protectFromPerms(const char* perms) {
    bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (!r) return PAGE_NOACCESS;
    if (x) return w ? PAGE_EXECUTE_READWRITE : PAGE_EXECUTE_READ;
    return w ? PAGE_READWRITE : PAGE_READONLY;
}

}  // namespace
}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                                 DWORD maximumSizeLow, LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);  // only page-file-backed mappings exist here
        return nullptr;
    }
    // The low byte holds the page protection; SEC_ flags such as SEC_COMMIT lie above it and are
    // ignored.
    DWORD access = protect & 0xFFu;
    if (access != PAGE_READWRITE && access != PAGE_READONLY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    // There is no file on disk to take a size from, so zero has no meaning here.
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool writable = access == PAGE_READWRITE;
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Object> object = createObject(
        ObjectKind::Mapping, name,
        [&](bool& ex, DWORD& err) { return makeNamedMapping(name, true, size, writable, ex, err); },
        [&](DWORD& err) { return makeUnnamedMapping(size, writable, err); }, existed, error);
    return finishCreate(object, existed, error);
}

HANDLE WINAPI OpenFileMappingA(DWORD, BOOL, LPCSTR name) {
    return openNamed(ObjectKind::Mapping, name,
                     [&](bool& ex, DWORD& err) { return makeNamedMapping(name, false, 0, true, ex, err); });
}

LPVOID WINAPI MapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    std::shared_ptr<Object> object = lookupHandle(handle);
    if (!object || object->kind != ObjectKind::Mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto mapping = std::static_pointer_cast<MappingObject>(object);
    bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !mapping->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    // mmap accepts only page-aligned offsets.
    if (offset % pageSize() != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // The first test keeps the subtraction from wrapping, and comparing with the remainder avoids
    // an overflow in offset + bytes. With size 8192 and offset 4096, up to 4096 bytes can be
    // mapped.
    if (offset >= mapping->size || bytes > mapping->size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Zero bytes asks for everything from the offset to the end.
    size_t length = bytes ? bytes : static_cast<size_t>(mapping->size - offset);
    int prot = write ? PROT_READ | PROT_WRITE : PROT_READ;
    void* base = mmap(nullptr, length, prot, MAP_SHARED, mapping->fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        ViewTable& t = views();
        std::lock_guard<std::mutex> guard(t.lock);
        t.views.emplace(reinterpret_cast<uintptr_t>(base),
                        View{pageRounded(length), write ? PAGE_READWRITE : PAGE_READONLY, std::move(mapping)});
    } catch (const std::bad_alloc&) {
        // Without a table entry UnmapViewOfFile could not find the view, so it must not survive a
        // failed insertion.
        munmap(base, length);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return base;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
    std::shared_ptr<MappingObject> released;  // may be the last reference: dropped after the lock
    {
        ViewTable& t = views();
        std::lock_guard<std::mutex> guard(t.lock);
        // Only the exact base address matches; an address inside a view is refused.
        auto it = t.views.find(reinterpret_cast<uintptr_t>(base));
        if (it == t.views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // Unmapping and erasing share one lock hold. Once unmapped, the address may be given to
        // another thread's new view, and emplace would not replace an old entry still under that
        // key.
        munmap(const_cast<void*>(base), it->second.length);
        released = std::move(it->second.mapping);
        t.views.erase(it);
    }
    return TRUE;
}

SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
    if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return 0;
    }
    const uintptr_t addr = reinterpret_cast<uintptr_t>(address);
    const uintptr_t page = addr / pageSize() * pageSize();
    *info = MEMORY_BASIC_INFORMATION{};
    info->BaseAddress = reinterpret_cast<PVOID>(page);
    {
        ViewTable& t = views();
        std::lock_guard<std::mutex> guard(t.lock);
        // Finds the first view that starts above addr; the one before it is the candidate. For a
        // view at 0x10000 of length 0x3000 and addr 0x11800, page is 0x11000 and RegionSize
        // 0x2000, counted from the page and not from the view's base.
        auto it = t.views.upper_bound(addr);
        if (it != t.views.begin()) {
            --it;
            if (addr < it->first + it->second.length) {
                info->AllocationBase = reinterpret_cast<PVOID>(it->first);
                info->AllocationProtect = it->second.protect;
                info->RegionSize = it->first + it->second.length - page;
                info->State = MEM_COMMIT;
                info->Protect = it->second.protect;
                info->Type = MEM_MAPPED;
                return sizeof(MEMORY_BASIC_INFORMATION);
            }
        }
    }
    // Not one of our views: describe the process mapping that holds it, or the free gap.
    FILE* maps = std::fopen("/proc/self/maps", "re");
    uintptr_t gapEnd = 0;
    bool found = false;
    if (maps) {
        char line[512];
        while (std::fgets(line, sizeof line, maps)) {
            unsigned long start = 0, end = 0;
            char perms[8] = {};
            // Skips whatever does not parse, such as the tail of a line longer than the buffer.
            // %7s leaves room for the terminator in perms.
            if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) continue;
            if (addr >= start && addr < end) {
                info->AllocationBase = reinterpret_cast<PVOID>(start);
                info->AllocationProtect = protectFromPerms(perms);
                info->RegionSize = end - page;
                info->State = MEM_COMMIT;
                info->Protect = info->AllocationProtect;
                // Lines of file mappings carry a path and so a slash; anonymous memory and names
                // like [heap] do not.
                info->Type = std::strchr(line, '/') ? MEM_IMAGE : MEM_PRIVATE;
                found = true;
                break;
            }
            // The kernel lists mappings in ascending order, so the first one starting above addr
            // ends both the gap and the search.
            if (start > addr) {
                gapEnd = start;
                break;
            }
        }
        std::fclose(maps);
    }
    if (!found) {
        info->State = MEM_FREE;
        info->Protect = PAGE_NOACCESS;
        // A gap from page 0x5000 to a mapping at 0x9000 gives 0x4000. With no mapping above, or no
        // readable list, a single page is reported.
        info->RegionSize = gapEnd > page ? gapEnd - page : pageSize();
    }
    return sizeof(MEMORY_BASIC_INFORMATION);
}

}  // extern "C"
