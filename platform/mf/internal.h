// Helpers shared by the Media Foundation objects of the platform.
#pragma once

#include <string>
#include <utility>

#include "platform/com/com_object.h"
#include "platform/mf/mfapi.h"

namespace platform::mf::detail {

// Owning interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(T* raw, bool addRef) : p_(raw) {
        if (p_ != nullptr && addRef) p_->AddRef();
    }
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// True between a process's first successful MFStartup and its balancing MFShutdown.
bool started();

// A text copied into CoTaskMemAlloc memory, null-terminated; null when out of memory.
LPWSTR copyToTaskMemory(const std::u16string& text);

}  // namespace platform::mf::detail
