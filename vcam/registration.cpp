// A camera library as a COM in-process server: the class-factory template, the DLL entry point and
// the self-registration that enters the camera into the video-input-device category. Shared by the
// camera libraries; the identity (class, name, channel) is the linking library's.
#include "vcam/registration.h"

#include "platform/dshow/baseclasses/streams.h"
#include "vcam/camera_filter.h"
#include "vcam/export.h"

namespace {

CUnknown* newCameraFilter(LPUNKNOWN outer, HRESULT* status) {
    return vcam::CameraFilter::CreateInstance(outer, vcam::kCameraClassId, status, vcam::kCameraChannel);
}

const REGPINTYPES kPinTypes = {&MEDIATYPE_Video, &GUID_NULL};

const REGFILTERPINS kPins = {
    const_cast<LPWSTR>(WTEXT("Output")),  // strName
    FALSE,                          // bRendered
    TRUE,                           // bOutput
    FALSE,                          // bZero
    FALSE,                          // bMany
    &GUID_NULL,                     // clsConnectsToFilter
    nullptr,                        // strConnectsToPin
    1,                              // nMediaTypes
    &kPinTypes,                     // lpMediaType
};

REGFILTER2 filterRegistration() {
    REGFILTER2 data;
    std::memset(&data, 0, sizeof(data));
    data.dwVersion = 1;
    data.dwMerit = MERIT_DO_NOT_USE;  // found through the category, never picked by graph building
    data.cPins = 1;
    data.rgPins = &kPins;
    return data;
}

}  // namespace

// Addresses only, so the table is constant-initialised: it is complete before any initialiser of
// the library runs, DllMain included.
CFactoryTemplate g_Templates[] = {
    {vcam::kCameraFriendlyName, &vcam::kCameraClassId, newCameraFilter, nullptr, nullptr},
};
int g_cTemplates = 1;

// The library's entry routine: called at load and unload by the base classes' load hook.
VCAM_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return DllEntryPoint(instance, reason, reserved);
}

namespace {

// Enters the library's classes into the video-input-device category or removes them: `action`
// runs for each template with the filter mapper, inside a COM initialisation of its own. The result
// is the first failure.
template <class Action>
HRESULT updateCategory(BOOL registering, Action action) {
    HRESULT hr = AMovieDllRegisterServer2(registering);
    if (FAILED(hr))
        return hr;
    hr = CoInitialize(nullptr);
    if (FAILED(hr))
        return hr;

    IFilterMapper2* mapper = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(&mapper));
    if (SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates; ++i) {
            HRESULT done = action(mapper, g_Templates[i]);
            if (FAILED(done) && SUCCEEDED(hr))
                hr = done;
        }
        mapper->Release();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    return hr;
}

}  // namespace

VCAM_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
    const REGFILTER2 data = filterRegistration();
    return updateCategory(TRUE, [&data](IFilterMapper2* mapper, const CFactoryTemplate& entry) {
        // Clears an earlier entry of this class, whatever its name.
        mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, *entry.m_ClsID);
        return mapper->RegisterFilter(*entry.m_ClsID, entry.m_Name, nullptr, &CLSID_VideoInputDeviceCategory,
                                      entry.m_Name, &data);
    });
}

VCAM_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return updateCategory(FALSE, [](IFilterMapper2* mapper, const CFactoryTemplate& entry) {
        return mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, entry.m_Name, *entry.m_ClsID);
    });
}
