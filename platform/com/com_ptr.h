// Owning interface pointer for the platform's COM code.
#pragma once

#include <utility>

#include "platform/com/objbase.h"

namespace platform::com {

// Keeps one COM reference for as long as it holds a non-null pointer, and gives it back with
// Release on destruction. put and putVoid lend the slot itself to calls that return an already
// counted pointer.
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
    // Taking the argument by value serves copy and move alike: the old pointer leaves in other and
    // is released with it, so self-assignment keeps the count right.
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        // p_ is cleared before Release, so code run by that release already finds this pointer
        // empty.
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases the current pointer first.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    template <class U>
    ComPtr<U> as(REFIID riid) const {
        ComPtr<U> other;
        if (p_ != nullptr) p_->QueryInterface(riid, other.putVoid());
        return other;
    }
    // Hands the reference to the caller.
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

template <class T>
ComPtr<T> queryInterface(IUnknown* object, REFIID riid) {
    ComPtr<T> out;
    if (object != nullptr) object->QueryInterface(riid, out.putVoid());
    return out;
}

}  // namespace platform::com
