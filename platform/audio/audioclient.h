// WASAPI: wave formats, the audio client and its render service. Shared mode only; the mix format
// is interleaved 32-bit float at the sink's rate and channel count.
#pragma once

#include "platform/com/objbase.h"

typedef LONGLONG REFERENCE_TIME;  // 100-ns units

#pragma pack(push, 1)
// Byte packing makes this 18 bytes; natural alignment would pad it to 20 and shift everything that
// follows it in the extensible form.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    // Bytes per frame, which is one sample for each channel: two channels of 32 bits give 8.
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // Bytes that follow this structure: 22 for WAVEFORMATEXTENSIBLE. A reader must check it before
    // treating the pointer as the larger type.
    WORD cbSize;
};
// Starts with a WAVEFORMATEX, so a pointer to Format can be passed wherever the short form is
// expected. The real encoding is in SubFormat, since wFormatTag only says that the extension is
// present.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    // The three names share one WORD; for the float format here it holds the valid bits, 32.
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // One SPEAKER_ bit per channel, or 0 when the layout is unspecified.
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX layout");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE layout");

#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// The first field of these GUIDs repeats the matching format tag, 1 for PCM and 3 for float, while
// the remaining fields are the same in both.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Speaker positions of dwChannelMask
#define SPEAKER_FRONT_LEFT 0x1u
#define SPEAKER_FRONT_RIGHT 0x2u
#define SPEAKER_FRONT_CENTER 0x4u
#define SPEAKER_LOW_FREQUENCY 0x8u
#define SPEAKER_BACK_LEFT 0x10u
#define SPEAKER_BACK_RIGHT 0x20u
#define SPEAKER_FRONT_LEFT_OF_CENTER 0x40u
#define SPEAKER_FRONT_RIGHT_OF_CENTER 0x80u
#define SPEAKER_BACK_CENTER 0x100u
#define SPEAKER_SIDE_LEFT 0x200u
#define SPEAKER_SIDE_RIGHT 0x400u
#define SPEAKER_TOP_CENTER 0x800u
#define SPEAKER_TOP_FRONT_LEFT 0x1000u
#define SPEAKER_TOP_FRONT_CENTER 0x2000u
#define SPEAKER_TOP_FRONT_RIGHT 0x4000u
#define SPEAKER_TOP_BACK_LEFT 0x8000u
#define SPEAKER_TOP_BACK_CENTER 0x10000u
#define SPEAKER_TOP_BACK_RIGHT 0x20000u

// Initialize refuses the exclusive mode with an error code of its own.
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

#define AUDCLNT_STREAMFLAGS_CROSSPROCESS 0x00010000u
#define AUDCLNT_STREAMFLAGS_LOOPBACK 0x00020000u
// The only stream flag that Initialize acts on: it makes an event handle mandatory before Start.
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000u
#define AUDCLNT_STREAMFLAGS_NOPERSIST 0x00080000u

// Bits that may be combined in the flags of ReleaseBuffer, which rejects others with E_INVALIDARG.
enum _AUDCLNT_BUFFERFLAGS {
    AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
    AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
    AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

#define FACILITY_AUDCLNT 0x889
// Severity 1 sets the top bit, which FAILED() tests: code 0x004 becomes 0x88890004.
// AUDCLNT_SUCCESS leaves it clear, so 0x001 becomes 0x08890001 and counts as success.
#define AUDCLNT_ERR(n) MAKE_HRESULT(1, FACILITY_AUDCLNT, n)
#define AUDCLNT_SUCCESS(n) MAKE_HRESULT(0, FACILITY_AUDCLNT, n)
#define AUDCLNT_E_NOT_INITIALIZED AUDCLNT_ERR(0x001)
#define AUDCLNT_E_ALREADY_INITIALIZED AUDCLNT_ERR(0x002)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE AUDCLNT_ERR(0x003)
#define AUDCLNT_E_DEVICE_INVALIDATED AUDCLNT_ERR(0x004)
#define AUDCLNT_E_NOT_STOPPED AUDCLNT_ERR(0x005)
#define AUDCLNT_E_BUFFER_TOO_LARGE AUDCLNT_ERR(0x006)
#define AUDCLNT_E_OUT_OF_ORDER AUDCLNT_ERR(0x007)
#define AUDCLNT_E_UNSUPPORTED_FORMAT AUDCLNT_ERR(0x008)
#define AUDCLNT_E_INVALID_SIZE AUDCLNT_ERR(0x009)
#define AUDCLNT_E_DEVICE_IN_USE AUDCLNT_ERR(0x00A)
#define AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED AUDCLNT_ERR(0x00E)
#define AUDCLNT_E_SERVICE_NOT_RUNNING AUDCLNT_ERR(0x010)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED AUDCLNT_ERR(0x011)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET AUDCLNT_ERR(0x014)
#define AUDCLNT_S_BUFFER_EMPTY AUDCLNT_SUCCESS(0x001)

// The order of the methods fixes the vtable layout that callers are compiled against, so they must
// not be reordered or have others inserted between them.
struct IAudioClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                                 REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                                 const WAVEFORMATEX* format, const GUID* audioSessionGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                        WAVEFORMATEX** closestMatch) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) = 0;  // from CoTaskMemAlloc
    virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    // The way to reach IAudioRenderClient, which is a separate object and not available through a
    // cast of this one.
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) = 0;
};

// The two calls work as a pair: each successful GetBuffer is closed by a ReleaseBuffer before the
// next one.
struct IAudioRenderClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 framesRequested, BYTE** data) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesWritten, DWORD flags) = 0;
};

// Interface identifiers are compared by value in QueryInterface and GetService, so they have to
// equal the ones callers were built with.
inline constexpr IID IID_IAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID IID_IAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
