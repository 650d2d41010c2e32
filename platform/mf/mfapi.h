// Media Foundation start-up, object creation, capture-device enumeration, the GUIDs of media types
// and attributes, and the attribute packing helpers.
#pragma once

#include "platform/mf/mferror.h"
#include "platform/mf/mfidl.h"
#include "platform/mf/mfreadwrite.h"

#define MF_SDK_VERSION 0x0002u
#define MF_API_VERSION 0x0070u
#define MF_VERSION ((MF_SDK_VERSION << 16) | MF_API_VERSION)

#define MFSTARTUP_NOSOCKET 0x1u
#define MFSTARTUP_LITE MFSTARTUP_NOSOCKET
#define MFSTARTUP_FULL 0u

PLATFORM_API_BEGIN
extern "C" {

// Counted per process: every successful MFStartup is balanced by one MFShutdown. A version other
// than MF_VERSION gives MF_E_BAD_STARTUP_VERSION. While the count is 0, enumeration, activation
// and source-reader creation fail with MF_E_PLATFORM_NOT_INITIALIZED.
HRESULT STDAPICALLTYPE MFStartup(ULONG version, DWORD flags = MFSTARTUP_FULL);
HRESULT STDAPICALLTYPE MFShutdown();

HRESULT STDAPICALLTYPE MFCreateAttributes(IMFAttributes** attributes, UINT32 initialSize);
HRESULT STDAPICALLTYPE MFCreateMediaType(IMFMediaType** type);
HRESULT STDAPICALLTYPE MFCreateSample(IMFSample** sample);
HRESULT STDAPICALLTYPE MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer);

// Devices of the source type named by MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE (video capture only).
// The array comes from CoTaskMemAlloc and holds one reference per device; the caller releases each
// one and frees the array with CoTaskMemFree. With no device: S_OK, count 0, an (empty) array.
HRESULT STDAPICALLTYPE MFEnumDeviceSources(IMFAttributes* attributes, IMFActivate*** devices, UINT32* count);
// The device named by MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK.
HRESULT STDAPICALLTYPE MFCreateDeviceSource(IMFAttributes* attributes, IMFMediaSource** source);
// Releasing the reader shuts the source down, unless the attributes carry
// MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN = TRUE.
HRESULT STDAPICALLTYPE MFCreateSourceReaderFromMediaSource(IMFMediaSource* source, IMFAttributes* attributes,
                                                           IMFSourceReader** reader);
}
PLATFORM_API_END

// Media types: "vids" and FOURCC-based video subtypes {XXXXXXXX-0000-0010-8000-00AA00389B71}.
inline constexpr GUID mfFourccGuid(DWORD fourcc) {
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}
inline constexpr GUID MFMediaType_Video = mfFourccGuid(0x73646976);  // 'vids'
inline constexpr GUID MFMediaType_Audio = mfFourccGuid(0x73647561);  // 'auds'
inline constexpr GUID MFVideoFormat_MJPG = mfFourccGuid(0x47504A4D);  // 'MJPG'
inline constexpr GUID MFVideoFormat_NV12 = mfFourccGuid(0x3231564E);  // 'NV12'
inline constexpr GUID MFVideoFormat_YUY2 = mfFourccGuid(0x32595559);  // 'YUY2'
inline constexpr GUID MFVideoFormat_I420 = mfFourccGuid(0x30323449);  // 'I420'
inline constexpr GUID MFVideoFormat_P010 = mfFourccGuid(0x30313050);  // 'P010'
inline constexpr GUID MFVideoFormat_RGB24 = mfFourccGuid(20);          // D3DFMT_R8G8B8: bottom-up B, G, R
inline constexpr GUID MFVideoFormat_RGB32 = mfFourccGuid(22);          // D3DFMT_X8R8G8B8

enum MFVideoInterlaceMode : UINT32 {
    MFVideoInterlace_Unknown = 0,
    MFVideoInterlace_Progressive = 2,
};

// Media type attributes
inline constexpr GUID MF_MT_MAJOR_TYPE = {0x48eba18e, 0xf8c9, 0x4687, {0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
inline constexpr GUID MF_MT_SUBTYPE = {0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
// width in the upper, height in the lower 32 bits
inline constexpr GUID MF_MT_FRAME_SIZE = {0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
// numerator in the upper, denominator in the lower 32 bits
inline constexpr GUID MF_MT_FRAME_RATE = {0xc459a2e8, 0x3d2c, 0x4e44, {0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0}};
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = {0xc6376a1e, 0x8d0a, 0x4027, {0xbe, 0x45, 0x6d, 0x9a, 0x0a, 0xd3, 0x9b, 0xb6}};
inline constexpr GUID MF_MT_INTERLACE_MODE = {0xe2724bb8, 0xe676, 0x4806, {0xb4, 0xb2, 0xa8, 0xd6, 0xef, 0xb4, 0x4c, 0xcd}};
inline constexpr GUID MF_MT_DEFAULT_STRIDE = {0x644b4e48, 0x1e02, 0x4516, {0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6}};
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = {0xc9173739, 0x5e56, 0x461c, {0xb7, 0x13, 0x46, 0xfb, 0x99, 0x5c, 0xb9, 0x5f}};
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES = {0xb8ebefaf, 0xb718, 0x4e04, {0xb0, 0xa9, 0x11, 0x67, 0x75, 0xe3, 0x32, 0x1b}};
inline constexpr GUID MF_MT_SAMPLE_SIZE = {0xdad3ab78, 0x1990, 0x408b, {0xbc, 0xe2, 0xeb, 0xa6, 0x73, 0xda, 0xcc, 0x10}};
inline constexpr GUID MF_MT_COMPRESSED = {0x3afd0cee, 0x18f2, 0x4ba5, {0xa1, 0x10, 0x8b, 0xea, 0x50, 0x2e, 0x1f, 0x92}};

// Device source attributes
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE = {0xc60ac5fe, 0x252a, 0x478f, {0xa0, 0xef, 0xbc, 0x8f, 0xa5, 0xf7, 0xca, 0xd3}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID = {0x8ac3587a, 0x4ae7, 0x42d8, {0x99, 0xe0, 0x0a, 0x60, 0x13, 0xee, 0xf9, 0x0f}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_AUDCAP_GUID = {0x14dd9a1c, 0x7cff, 0x41be, {0xb1, 0xb9, 0xba, 0x1a, 0xc6, 0xec, 0xb5, 0x71}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME = {0x60d0e559, 0x52f8, 0x4fa2, {0xbb, 0xce, 0xac, 0xdb, 0x34, 0xa8, 0xec, 0x01}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK = {0x58f0aad8, 0x22bf, 0x4f8a, {0xbb, 0x3d, 0xd2, 0xc4, 0x97, 0x8c, 0x6e, 0x2f}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_CATEGORY = {0x77f0ae69, 0xc3bd, 0x4509, {0x94, 0x1d, 0x46, 0x7e, 0x4d, 0x24, 0x89, 0x9e}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_MEDIA_TYPE = {0x56a819ca, 0x0c78, 0x4de4, {0xa0, 0xa7, 0x3d, 0xda, 0xba, 0x0f, 0x24, 0xd4}};

// Pipeline attributes
inline constexpr GUID MF_LOW_LATENCY = {0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};

// Two 32-bit values in one attribute: high in the upper, low in the lower 32 bits.
inline UINT64 Pack2UINT32AsUINT64(UINT32 high, UINT32 low) { return (UINT64(high) << 32) | low; }
inline void Unpack2UINT32AsUINT64(UINT64 packed, UINT32* high, UINT32* low) {
    *high = UINT32(packed >> 32);
    *low = UINT32(packed);
}
inline HRESULT MFSetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32 width, UINT32 height) {
    return attributes->SetUINT64(key, Pack2UINT32AsUINT64(width, height));
}
inline HRESULT MFGetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32* width, UINT32* height) {
    UINT64 packed = 0;
    const HRESULT hr = attributes->GetUINT64(key, &packed);
    if (SUCCEEDED(hr)) Unpack2UINT32AsUINT64(packed, width, height);
    return hr;
}
inline HRESULT MFSetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32 numerator, UINT32 denominator) {
    return attributes->SetUINT64(key, Pack2UINT32AsUINT64(numerator, denominator));
}
inline HRESULT MFGetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32* numerator, UINT32* denominator) {
    return MFGetAttributeSize(attributes, key, numerator, denominator);
}
inline UINT32 MFGetAttributeUINT32(IMFAttributes* attributes, REFGUID key, UINT32 fallback) {
    UINT32 value = fallback;
    if (FAILED(attributes->GetUINT32(key, &value))) value = fallback;
    return value;
}
