/*
 * Lists the active render endpoints with id, friendly name and a mark on the default one. The
 * default endpoint's id is read first, then each endpoint of the collection is compared with it.
 * Every interface is released before COM is left, and a failing endpoint costs only its own entry.
 */
#include <cstdio>

#include "platform/audioclient.h"
#include "player/flv_player.h"

std::vector<SpeakerInfo> FlvPlayer::enumerate_speakers() {
    std::vector<SpeakerInfo> speakers;
    // A thread already in another apartment still gets its list; only an initialisation of our
    // own is undone.
    const bool com_initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));

    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr) || !enumerator) {
        std::fprintf(stderr, "[wasapi] CoCreateInstance(MMDeviceEnumerator) failed: 0x%08lX\n",
                     (unsigned long)(uint32_t)hr);
        if (com_initialized) CoUninitialize();
        return speakers;
    }

    // Stays empty when there is no default endpoint or its id cannot be read; then no entry is
    // marked.
    WString default_id;
    IMMDevice* default_device = nullptr;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &default_device)) && default_device) {
        LPWSTR id = nullptr;
        if (SUCCEEDED(default_device->GetId(&id)) && id) default_id = id;
        // The id was allocated by the callee; CoTaskMemFree accepts null, so a failed GetId needs
        // no case of its own.
        CoTaskMemFree(id);
        default_device->Release();
    }

    IMMDeviceCollection* collection = nullptr;
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection)) && collection) {
        UINT count = 0;
        // A failed count is taken as zero: the loop is skipped and the collection is still
        // released.
        if (FAILED(collection->GetCount(&count))) count = 0;
        for (UINT i = 0; i < count; ++i) {
            IMMDevice* device = nullptr;
            if (FAILED(collection->Item(i, &device)) || !device) continue;
            SpeakerInfo info;
            LPWSTR id = nullptr;
            if (SUCCEEDED(device->GetId(&id)) && id) info.id = id;
            CoTaskMemFree(id);

            IPropertyStore* store = nullptr;
            if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) && store) {
                PROPVARIANT value;
                PropVariantInit(&value);
                // The value is a union, so its string member is read only once the type tag says
                // that it holds a wide string.
                if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
                    value.pwszVal)
                    info.name = value.pwszVal;
                PropVariantClear(&value);
                store->Release();
            }

            // Code units compared as they are: ids differing only in case are different endpoints.
            info.is_default = !info.id.empty() && info.id == default_id;
            // An endpoint without a readable id is left out; one without a name is kept.
            if (!info.id.empty()) speakers.push_back(std::move(info));
            device->Release();
        }
        collection->Release();
    }
    enumerator->Release();
    if (com_initialized) CoUninitialize();
    return speakers;
}
