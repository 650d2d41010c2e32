// The source reader: synchronous reading of samples from a media source.
#pragma once

#include "platform/mf/mfidl.h"

// Stream indices
#define MF_SOURCE_READER_INVALID_STREAM_INDEX 0xFFFFFFFFu
// The same value under two names: one for calls that act on all streams, the other for reading
// from whichever stream has data.
#define MF_SOURCE_READER_ALL_STREAMS 0xFFFFFFFEu
#define MF_SOURCE_READER_ANY_STREAM 0xFFFFFFFEu
// These two pick a stream by its kind, so a caller need not know its number.
#define MF_SOURCE_READER_FIRST_AUDIO_STREAM 0xFFFFFFFDu
#define MF_SOURCE_READER_FIRST_VIDEO_STREAM 0xFFFFFFFCu
// Shares its value with the invalid stream index and the current type index; which meaning applies
// depends on the parameter it is passed to.
#define MF_SOURCE_READER_MEDIASOURCE 0xFFFFFFFFu
#define MF_SOURCE_READER_CURRENT_TYPE_INDEX 0xFFFFFFFFu

// Bits that can be set together in the streamFlags of ReadSample, so test them with & and not with
// ==. A read can succeed and still bring no sample, for example with a stream tick, so check the
// sample pointer as well as the HRESULT.
enum MF_SOURCE_READER_FLAG : DWORD {
    MF_SOURCE_READERF_ERROR = 0x00000001,
    MF_SOURCE_READERF_ENDOFSTREAM = 0x00000002,
    MF_SOURCE_READERF_NEWSTREAM = 0x00000004,
    MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x00000010,
    MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x00000020,
    MF_SOURCE_READERF_STREAMTICK = 0x00000100,
    MF_SOURCE_READERF_ALLEFFECTSREMOVED = 0x00000200,
};

enum MF_SOURCE_READER_CONTROL_FLAG : DWORD {
    MF_SOURCE_READER_CONTROLF_DRAIN = 0x00000001,
};

// The order of the methods is the vtable layout that callers are compiled against: adding,
// removing or moving one shifts the slots after it. A typical caller walks GetNativeMediaType from
// index 0 until MF_E_NO_MORE_TYPES, passes one of those types to SetCurrentMediaType and then
// calls ReadSample in a loop.
struct IMFSourceReader : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD streamIndex, BOOL* selected) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD streamIndex, BOOL selected) = 0;
    // MF_E_NO_MORE_TYPES past the device's last native type.
    virtual HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD streamIndex, DWORD typeIndex, IMFMediaType** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD streamIndex, IMFMediaType** type) = 0;
    // The device is asked for the native type with the given subtype, frame size and frame rate;
    // one it does not offer is refused with MF_E_INVALIDMEDIATYPE.
    virtual HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD streamIndex, DWORD* reserved, IMFMediaType* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID timeFormat, REFPROPVARIANT position) = 0;
    // Synchronous: blocks until the device delivers the next sample (time stamps in 100 ns units).
    virtual HRESULT STDMETHODCALLTYPE ReadSample(DWORD streamIndex, DWORD controlFlags, DWORD* actualStreamIndex,
                                                 DWORD* streamFlags, LONGLONG* timestamp, IMFSample** sample) = 0;
    virtual HRESULT STDMETHODCALLTYPE Flush(DWORD streamIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD streamIndex, REFGUID service, REFIID riid,
                                                          LPVOID* object) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD streamIndex, REFGUID attribute,
                                                               PROPVARIANT* value) = 0;
};

// Interface ids are compared by value in QueryInterface, so this has to stay equal to the id that
// clients were built with.
inline constexpr IID IID_IMFSourceReader = {0x70ae66f2, 0xc809, 0x4e4f, {0x89, 0x15, 0xbd, 0xcb, 0x40, 0x6b, 0x79, 0x93}};

// Source reader attributes
inline constexpr GUID MF_SOURCE_READER_ASYNC_CALLBACK = {0x1e3dbeac, 0xbb43, 0x4c35, {0xb5, 0x07, 0xcd, 0x64, 0x44, 0x64, 0xc9, 0x65}};
inline constexpr GUID MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN = {0x56b67165, 0x219e, 0x456d, {0xa2, 0x2e, 0x2d, 0x30, 0x04, 0xc7, 0xfe, 0x56}};
// This key and the three after it are only names in an attribute store: defining them here
// promises no conversion. SetCurrentMediaType still refuses a type that the device does not offer.
inline constexpr GUID MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING = {0xfb394f3d, 0xccf1, 0x42ee, {0xbb, 0xb3, 0xf9, 0xb8, 0x45, 0xd5, 0x68, 0x1d}};
inline constexpr GUID MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING = {0x0f81da2c, 0xb537, 0x4672, {0xa8, 0xb2, 0xa6, 0x81, 0xb1, 0x73, 0x07, 0xa3}};
inline constexpr GUID MF_READWRITE_DISABLE_CONVERTERS = {0x98d5b065, 0x1374, 0x4847, {0x8d, 0x5d, 0x31, 0x52, 0x0f, 0xee, 0x71, 0x56}};
inline constexpr GUID MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS = {0xa634a91c, 0x822b, 0x41b9, {0xa4, 0x94, 0x4d, 0xe4, 0x64, 0x36, 0x12, 0xb0}};
