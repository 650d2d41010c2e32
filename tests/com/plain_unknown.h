// An object with IUnknown only that counts its references and never deletes itself: a built-in
// class's product, or an outer object for aggregation.
#pragma once

#include "platform/com/objbase.h"

#include <atomic>

struct PlainUnknown : IUnknown {
    std::atomic<ULONG> references{0};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid != IID_IUnknown) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
};
