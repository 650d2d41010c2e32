/*
 * Owns a named Win32 mutex and a named shared-memory mapping through shared_ptr deleters, so the
 * last copy of an owner releases the kernel object. Creating and opening a mapping both first drop
 * whatever the object held, then end either with a mapped view and its size or with everything
 * reset.
 */
#include "vcam/kernel_objects.h"

#include "platform/windows.h"

namespace {

// On a failed allocation shared_ptr runs the deleter itself, so nothing leaks on bad_alloc.
std::shared_ptr<void> ownHandle(HANDLE h) {
    if (!h) return nullptr;
    return std::shared_ptr<void>(h, [](HANDLE x) { CloseHandle(x); });
}

std::shared_ptr<void> ownView(void* v) {
    if (!v) return nullptr;
    return std::shared_ptr<void>(v, [](void* x) { UnmapViewOfFile(x); });
}

}  // namespace

NamedMutex::NamedMutex(const char* name) : handle(ownHandle(CreateMutexA(nullptr, FALSE, name))) {}

void NamedMutex::lock() const { WaitForSingleObject(handle.get(), INFINITE); }

void NamedMutex::unlock() const { ReleaseMutex(handle.get()); }

bool SharedMemory::create(const char* name, uint32_t bytes) {
    reset();
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, bytes, name);
    if (!h) return false;
    // CreateFileMappingA also succeeds on a taken name and returns a handle to the existing
    // object. Only the last error tells the cases apart, so it is read before another API call can
    // change it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return false;
    }
    mapping = ownHandle(h);
    view = ownView(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    if (!view) {
        reset();
        return false;
    }
    size = bytes;
    return true;
}

bool SharedMemory::open(const char* name) {
    reset();
    mapping = ownHandle(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name));
    if (!mapping) return false;
    view = ownView(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    MEMORY_BASIC_INFORMATION info{};
    if (!view || VirtualQuery(view.get(), &info, sizeof info) == 0) {
        reset();
        return false;
    }
    // The region is rounded up to whole pages: with 4096-byte pages, a mapping created with 5000
    // bytes reports 8192 here.
    size = static_cast<uint32_t>(info.RegionSize);
    return true;
}

void SharedMemory::reset() {
    view.reset();
    mapping.reset();
    size = 0;
}
