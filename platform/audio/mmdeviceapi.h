// MMDevice API: the endpoint enumerator, endpoint collections and endpoints. On Linux an audio
// render endpoint is a sink of the PulseAudio server: id = sink name, friendly name = sink
// description, default endpoint = the server's default sink.
#pragma once

#include "platform/audio/propsys.h"

// The enum_count values are one past the last valid value and serve as range limits: a flow of 3
// or more is rejected.
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2, EDataFlow_enum_count = 3 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2, ERole_enum_count = 3 };

// One bit per state, so that a caller can combine them into a mask: active or unplugged is 0x1 |
// 0x8 = 0x9. An endpoint itself reports a single bit.
#define DEVICE_STATE_ACTIVE 0x00000001u
// Accepted in a mask, but the sink translation never reports this state, so a query for it alone
// finds nothing.
#define DEVICE_STATE_DISABLED 0x00000002u
#define DEVICE_STATE_NOTPRESENT 0x00000004u
#define DEVICE_STATE_UNPLUGGED 0x00000008u
// The union of the four states, 1 + 2 + 4 + 8 = 15; bits outside it make a mask invalid.
#define DEVICE_STATEMASK_ALL 0x0000000Fu

// A declaration is enough, because the interfaces below only pass pointers to it.
struct IMMNotificationClient;

// The order of the virtual methods here and in the interfaces below fixes the vtable layout.
// Reordering or inserting one breaks callers built against the old layout.
struct IMMDevice : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams,
                                               void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;  // text from CoTaskMemAlloc
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
};

struct IMMDeviceCollection : IUnknown {
    // Valid indexes for Item run from 0 to this count minus 1.
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                                         IMMDeviceCollection** devices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                              IMMDevice** endpoint) = 0;
    // Takes the same text that IMMDevice::GetId returns, so an id can be stored and resolved
    // later.
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

// Callers pass this to CoCreateInstance, and the enumerator is registered under it. The IIDs below
// select interfaces in QueryInterface, so both sides must agree on every byte.
inline constexpr CLSID CLSID_MMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr IID IID_IMMNotificationClient = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
