// COM pointers and an opened event-driven client for the platform's audio tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/audioclient.h"
#include "tests/audio/pulse_server.h"

namespace audiotest {

// COM is entered and left per thread, so a thread that uses COM declares its own scope, ahead of
// its COM pointers so that they are released first.
struct ComScope {
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

template <class T>
struct Ptr {
    T* p = nullptr;
    ~Ptr() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Hands out the address as it is, without releasing a pointer already held, so the Ptr must be
    // empty or reset before.
    T** out() { return &p; }
    void** vout() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
};

// The helpers here use EXPECT because ASSERT only works in functions that return void.
inline Ptr<IMMDeviceEnumerator> enumerator() {
    Ptr<IMMDeviceEnumerator> e;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.vout()), S_OK);
    return e;
}

inline std::string id_of(IMMDevice* device) {
    LPWSTR id = nullptr;
    EXPECT_EQ(device->GetId(&id), S_OK);
    std::string out = id ? u8(id) : "";
    CoTaskMemFree(id);
    return out;
}

inline std::string name_of(IMMDevice* device) {
    Ptr<IPropertyStore> store;
    EXPECT_EQ(device->OpenPropertyStore(STGM_READ, store.out()), S_OK);
    PROPVARIANT value;
    PropVariantInit(&value);
    EXPECT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
    EXPECT_EQ(value.vt, VT_LPWSTR);
    // The tag is checked first: pwszVal shares a union with the other value types.
    std::string out = value.vt == VT_LPWSTR && value.pwszVal ? u8(value.pwszVal) : "";
    PropVariantClear(&value);
    return out;
}

// An initialised, event-driven client on the named sink.
struct OpenClient {
    Ptr<IMMDevice> device;
    Ptr<IAudioClient> client;
    Ptr<IAudioRenderClient> render;
    HANDLE event = nullptr;
    UINT32 frames = 0;
    UINT32 block = 0;

    // Any failed step returns early and leaves the later members null, which ok() reports.
    explicit OpenClient(const std::string& sink) {
        auto e = enumerator();
        if (FAILED(e->GetDevice(u16(sink).c_str(), device.out()))) return;
        if (FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.vout()))) return;
        WAVEFORMATEX* mix = nullptr;
        if (FAILED(client->GetMixFormat(&mix))) return;
        block = mix->nBlockAlign;
        // The duration counts units of 100 ns: 1000000 is 100 ms, or 4800 frames at 48000 Hz.
        HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, mix,
                                        nullptr);
        CoTaskMemFree(mix);
        if (FAILED(hr)) return;
        client->GetBufferSize(&frames);
        // Auto-reset and initially unset: each successful wait uses up one signal, so tests can
        // count them.
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        client->SetEventHandle(event);
        client->GetService(IID_IAudioRenderClient, render.vout());
    }
    // The client was given the event, so the COM pointers go before the handle is closed.
    ~OpenClient() {
        render.reset();
        client.reset();
        if (event) CloseHandle(event);
    }
    // render is fetched last, so a non-null one means that no earlier step returned early.
    bool ok() const { return render.p && event; }
};

}  // namespace audiotest
