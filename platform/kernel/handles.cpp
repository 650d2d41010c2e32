// Handle table, last-error value and CloseHandle.
#include "platform/kernel/kernel_internal.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace platform::kernel {
namespace {

// Maps opaque handle tokens to shared owners of kernel objects, with one mutex guarding both the
// map and the token counter. Creation inserts an owner, API calls look one up, and CloseHandle
// removes it. The last-error value is separate for each thread.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> entries;
    uintptr_t next = 0x1000;  // tokens step by 4 like Windows handles and are never reused
};

HandleTable& table() {
    return processSingleton<HandleTable>();
}

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

HANDLE insertHandle(std::shared_ptr<Object> object) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t token = t.next;
    try {
        // If this throws, `next` has not moved, so the token stays available for the next
        // insertion.
        t.entries.emplace(token, std::move(object));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t.next += 4;
    return reinterpret_cast<HANDLE>(token);
}

std::shared_ptr<Object> lookupHandle(HANDLE handle) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    // The owner is copied under the lock, so a concurrent CloseHandle cannot destroy an object the
    // caller is using.
    return it == t.entries.end() ? nullptr : it->second;
}

bool removeHandle(HANDLE handle) {
    // Declared before the guard, so it is destroyed after the unlock.
    std::shared_ptr<Object> released;  // destroyed outside the table lock
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) return false;
    released = std::move(it->second);
    t.entries.erase(it);
    return true;
}

}  // namespace platform::kernel

using namespace platform::kernel;

extern "C" {

DWORD WINAPI GetLastError() { return lastError; }

void WINAPI SetLastError(DWORD error) { lastError = error; }

BOOL WINAPI CloseHandle(HANDLE handle) {
    std::shared_ptr<Object> object = lookupHandle(handle);
    // When two threads close the same handle, both lookups may succeed, but only one removal does;
    // the other call reports ERROR_INVALID_HANDLE.
    if (!object || !removeHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object.reset();  // the object goes here when this was its last handle
    return TRUE;
}

}  // extern "C"
