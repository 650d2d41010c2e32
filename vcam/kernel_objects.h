// In-process owners of the frame channel's two named kernel objects. Copies share the handle (and
// the view); the last copy closes (and unmaps) it.
#pragma once

#include <cstdint>
#include <memory>

class NamedMutex {
public:
    NamedMutex() = default;
    // Creates or opens the named mutex (not initially owned).
    explicit NamedMutex(const char* name);

    bool valid() const { return handle != nullptr; }
    // Waits without limit; a mutex left by a holder that died counts as acquired.
    void lock() const;
    void unlock() const;

private:
    std::shared_ptr<void> handle;
};

class SharedMemory {
public:
    // Creates a new page-file-backed mapping of `bytes` and maps all of it; fails when the name
    // already exists.
    bool create(const char* name, uint32_t bytes);
    // Opens an existing mapping with write access and maps all of it; `size` is then the size of the
    // mapped region (whole pages).
    bool open(const char* name);
    void reset();

    void* address() const { return view.get(); }
    uint32_t bytes() const { return size; }

private:
    std::shared_ptr<void> mapping;
    std::shared_ptr<void> view;
    uint32_t size = 0;
};
