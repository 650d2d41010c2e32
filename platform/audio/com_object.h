// Reference counting and QueryInterface for the audio family's single-interface objects.
#pragma once

#include <atomic>

#include "platform/com/objbase.h"

namespace platform::audio {

// Objects must be created with new, since the last Release deletes them.
template <class Interface, const IID& Iid>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == Iid) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Relaxed order is enough here because the caller already holds a reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Makes other threads' earlier writes visible before the object is deleted.
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    ComObject() = default;
    // Virtual so that deletion in Release reaches the derived destructor.
    virtual ~ComObject() = default;

private:
    // Starts at one, the creator's reference.
    std::atomic<ULONG> refs_{1};
};

}  // namespace platform::audio
