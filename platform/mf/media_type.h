// IMFMediaType: an attribute store with its major type and comparisons.
#pragma once

#include "platform/mf/attributes.h"

namespace platform::mf::detail {

// The attribute store supplies the IMFAttributes methods, and this class adds those specific to
// media types. One object answers for both interface ids.
class MediaType final
    : public AttributesImpl<com::ComObject<MediaType, com::Iface<IMFMediaType, IID_IMFMediaType>,
                                           com::Iface<IMFAttributes, IID_IMFAttributes>>> {
public:
    HRESULT STDMETHODCALLTYPE GetMajorType(GUID* majorType) override;
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* compressed) override;
    HRESULT STDMETHODCALLTYPE IsEqual(IMFMediaType* other, DWORD* flags) override;
    // The pointer is cleared even though the call fails, so a caller that ignores the result does
    // not use a stale one.
    HRESULT STDMETHODCALLTYPE GetRepresentation(GUID, LPVOID* data) override {
        if (data != nullptr) *data = nullptr;
        return MF_E_UNSUPPORTED_REPRESENTATION;
    }
    // GetRepresentation hands none out, so there is nothing to free.
    HRESULT STDMETHODCALLTYPE FreeRepresentation(GUID, LPVOID) override { return MF_E_UNSUPPORTED_REPRESENTATION; }
};

}  // namespace platform::mf::detail
