// Media Foundation pipeline objects that capture uses: activation objects, media sources and
// their presentation and stream descriptors, with the Windows vtable order.
#pragma once

#include "platform/mf/mfobjects.h"

struct IMFMediaTypeHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTypeCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTypeByIndex(DWORD index, IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentMediaType(IMFMediaType* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentMediaType(IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMajorType(GUID* majorType) = 0;
};

struct IMFStreamDescriptor : IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetStreamIdentifier(DWORD* identifier) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaTypeHandler(IMFMediaTypeHandler** handler) = 0;
};

struct IMFPresentationDescriptor : IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetStreamDescriptorCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamDescriptorByIndex(DWORD index, BOOL* selected,
                                                                 IMFStreamDescriptor** descriptor) = 0;
    virtual HRESULT STDMETHODCALLTYPE SelectStream(DWORD index) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeselectStream(DWORD index) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IMFPresentationDescriptor** copy) = 0;
};

enum MFMEDIASOURCE_CHARACTERISTICS : DWORD {
    MFMEDIASOURCE_IS_LIVE = 0x1,
    MFMEDIASOURCE_CAN_SEEK = 0x2,
    MFMEDIASOURCE_CAN_PAUSE = 0x4,
    MFMEDIASOURCE_HAS_SLOW_SEEK = 0x8,
};

struct IMFMediaSource : IMFMediaEventGenerator {
    virtual HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* descriptor, const GUID* timeFormat,
                                            const PROPVARIANT* startPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    // Stops the device and frees it; afterwards every call of the source, and every read of a
    // source reader on it, fails with MF_E_SHUTDOWN.
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

struct IMFActivate : IMFAttributes {
    // The first call creates the object; later calls give the same one until ShutdownObject or
    // DetachObject.
    virtual HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE ShutdownObject() = 0;
    virtual HRESULT STDMETHODCALLTYPE DetachObject() = 0;
};

inline constexpr IID IID_IMFMediaTypeHandler = {0xe93dcf6c, 0x4b07, 0x4e1e, {0x81, 0x23, 0xaa, 0x16, 0xed, 0x6e, 0xad, 0xf5}};
inline constexpr IID IID_IMFStreamDescriptor = {0x56c03d9c, 0x9dbb, 0x45f5, {0xab, 0x4b, 0xd8, 0x0f, 0x47, 0xc0, 0x59, 0x38}};
inline constexpr IID IID_IMFPresentationDescriptor = {0x03cb2711, 0x24d7, 0x4db6, {0xa1, 0x7f, 0xf3, 0xa7, 0xa4, 0x79, 0xa5, 0x36}};
inline constexpr IID IID_IMFMediaSource = {0x279a808d, 0xaec7, 0x40c8, {0x9c, 0x6b, 0xa6, 0xb4, 0x92, 0xc7, 0x8a, 0x66}};
inline constexpr IID IID_IMFActivate = {0x7fee9e9a, 0x4a89, 0x47a6, {0x89, 0x9c, 0xb6, 0xa5, 0x3a, 0x70, 0xfb, 0x67}};
