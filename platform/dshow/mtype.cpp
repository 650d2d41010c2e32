/*
 * Copies and frees AM_MEDIA_TYPE structures along with what they own, so that CreateMediaType
 * pairs with DeleteMediaType for whole structures, and CopyMediaType with FreeMediaType for the
 * contents of one the caller holds.
 */
#include "platform/dshow/mtype.h"

void WINAPI FreeMediaType(AM_MEDIA_TYPE& type) {
    if (type.pbFormat != nullptr) CoTaskMemFree(type.pbFormat);
    type.pbFormat = nullptr;
    type.cbFormat = 0;
    if (type.pUnk != nullptr) type.pUnk->Release();
    type.pUnk = nullptr;
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return;
    FreeMediaType(*type);
    CoTaskMemFree(type);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
    if (target == nullptr || source == nullptr) return E_POINTER;
    if (target == source) return S_OK;
    *target = *source;
    // The assignment brought over the source's pointer; it is dropped before anything can fail, so
    // target never shares the block. A source with a size but no block ends up with cbFormat 0.
    target->pbFormat = nullptr;
    target->cbFormat = 0;
    if (source->cbFormat != 0 && source->pbFormat != nullptr) {
        auto* block = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (block == nullptr) {
            // No reference has been taken yet, so the copied pointer must go, or freeing target
            // would release one it does not own.
            target->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(block, source->pbFormat, source->cbFormat);
        target->pbFormat = block;
        target->cbFormat = source->cbFormat;
    }
    if (target->pUnk != nullptr) target->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* source) {
    if (source == nullptr) return nullptr;
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (type == nullptr) return nullptr;
    if (FAILED(CopyMediaType(type, source))) {
        CoTaskMemFree(type);
        return nullptr;
    }
    return type;
}
