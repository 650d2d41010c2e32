/*
 * Writes and removes the registry keys that let COM find a class, and announces filters to the
 * DirectShow filter mapper. Registry failures are turned into HRESULTs on the way out. The mapper
 * work runs in a fixed order: start COM, create a mapper, pass each setup block to
 * registerWithMapper, release the mapper, then leave COM. Nothing is rolled back, so a failure
 * halfway leaves the earlier entries in place.
 */
#include "platform/dshow/baseclasses/dllsetup.h"

#include "platform/com/winreg.h"
#include "platform/dshow/uuids.h"

#include <string>
#include <vector>

namespace {

// ERROR_SUCCESS becomes S_OK, and an error keeps its code in the low word: 2
// (ERROR_FILE_NOT_FOUND) becomes 0x80070002.
HRESULT fromRegistry(LSTATUS status) { return HRESULT_FROM_WIN32(static_cast<uint32_t>(status)); }

// "CLSID\{XXXXXXXX-...}" as the base classes name the key of a class.
bool clsidKeyName(REFCLSID clsid, std::u16string& name) {
    WCHAR text[64];
    // A GUID in braces takes 38 characters plus the terminator, so 64 is enough; a return of 0
    // would mean the buffer was too small.
    if (StringFromGUID2(clsid, text, 64) == 0)
        return false;
    name = u"CLSID\\";
    name += text;
    return true;
}

// REG_SZ data is measured in bytes and includes the terminator: "Both" gives (4 + 1) * 2 = 10.
DWORD stringBytes(LPCWSTR text) {
    return static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR));
}

LSTATUS setString(HKEY key, LPCWSTR name, LPCWSTR value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), stringBytes(value));
}

// Deletes a key and everything below it, deepest keys first.
LSTATUS deleteKeyTree(HKEY parent, LPCWSTR name) {
    // RegDeleteKeyW refuses a key that still has subkeys, hence the recursion. For a class key
    // holding one InprocServer32 key, the first pass deletes that child, the second finds no more
    // items, and then the class key itself goes.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS)
        return status;
    for (;;) {
        WCHAR child[256];
        // Set again on each pass, because RegEnumKeyExW replaces it with the length of the name it
        // returned. A key name has at most 255 characters, so 256 leaves room for the terminator.
        DWORD length = 256;
        // Always the first child: the one before it has just been deleted.
        status = RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS) {
            RegCloseKey(key);
            return status;
        }
        status = deleteKeyTree(key, child);
        // Stopping here matters: a child that could not be deleted would stay at index 0 and be
        // enumerated again forever.
        if (status != ERROR_SUCCESS) {
            RegCloseKey(key);
            return status;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyW(parent, name);
}

// Registers or unregisters setup data with whichever mapper was made.
HRESULT registerWithMapper(const AMOVIESETUP_FILTER* setup, IFilterMapper2* mapper2, IFilterMapper* mapper,
                           BOOL doRegister) {
    // At least one mapper must be non-null; the older one is used without a check once mapper2 is
    // null.
    if (mapper2) {
        if (!doRegister) {
            HRESULT hr = mapper2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, setup->strName, *setup->clsID);
            // Nothing to remove is not a failure.
            return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
        }
        REGFILTER2 data;
        std::memset(&data, 0, sizeof(data));
        // Version 1 selects the cPins/rgPins form of the structure, which can point straight at
        // the setup's own pin array.
        data.dwVersion = 1;
        data.dwMerit = setup->dwMerit;
        data.cPins = setup->nPins;
        data.rgPins = setup->lpPin;
        return mapper2->RegisterFilter(*setup->clsID, setup->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                                       setup->strName, &data);
    }
    // The older mapper: remove, then register filter, pins and pin types one by one.
    HRESULT hr = mapper->UnregisterFilter(*setup->clsID);
    if (!doRegister)
        return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
    hr = mapper->RegisterFilter(*setup->clsID, setup->strName, setup->dwMerit);
    // The first failing call ends both loops, and its code is what the caller gets.
    for (UINT p = 0; SUCCEEDED(hr) && p < setup->nPins; ++p) {
        const AMOVIESETUP_PIN& pin = setup->lpPin[p];
        // The GUIDs are passed by value here, so an absent pointer in the setup data is replaced
        // by GUID_NULL instead of being dereferenced.
        hr = mapper->RegisterPin(*setup->clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                                 pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : GUID_NULL,
                                 pin.strConnectsToPin);
        for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
            const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[t];
            hr = mapper->RegisterPinType(*setup->clsID, pin.strName,
                                         type.clsMajorType ? *type.clsMajorType : GUID_NULL,
                                         type.clsMinorType ? *type.clsMinorType : GUID_NULL);
        }
    }
    return hr;
}

// Makes a filter mapper (the newer interface, else the older one).
HRESULT createMapper(IFilterMapper2** mapper2, IFilterMapper** mapper) {
    *mapper2 = nullptr;
    *mapper = nullptr;
    // On success exactly one of the two pointers is set; on failure both are null and the code is
    // that of the second attempt.
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(mapper2));
    if (FAILED(hr)) {
        *mapper2 = nullptr;
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(mapper));
        if (FAILED(hr))
            *mapper = nullptr;
    }
    return hr;
}

// Accepts nulls, so callers can run it whether or not createMapper succeeded.
void releaseMappers(IFilterMapper2* mapper2, IFilterMapper* mapper) {
    if (mapper2)
        mapper2->Release();
    if (mapper)
        mapper->Release();
}

}  // namespace

HRESULT AMovieSetupRegisterServer(CLSID server, LPCWSTR description, LPCWSTR fileName, LPCWSTR threadingModel,
                                  LPCWSTR serverType) {
    std::u16string keyName;
    if (!clsidKeyName(server, keyName))
        return E_INVALIDARG;

    HKEY classKey = nullptr;
    // Opens the key when it already exists, so registering a class again overwrites its values.
    LSTATUS status = RegCreateKeyW(HKEY_CLASSES_ROOT, keyName.c_str(), &classKey);
    if (status != ERROR_SUCCESS)
        return fromRegistry(status);
    // A null value name addresses the key's default value.
    status = setString(classKey, nullptr, description ? description : u"");
    if (status != ERROR_SUCCESS) {
        RegCloseKey(classKey);
        return fromRegistry(status);
    }

    HKEY serverKey = nullptr;
    status = RegCreateKeyW(classKey, serverType, &serverKey);
    // The parent handle is finished with whether or not the subkey was created, so it is closed
    // before the status is tested.
    RegCloseKey(classKey);
    if (status != ERROR_SUCCESS)
        return fromRegistry(status);
    status = setString(serverKey, nullptr, fileName);
    if (status == ERROR_SUCCESS)
        status = setString(serverKey, u"ThreadingModel", threadingModel);
    RegCloseKey(serverKey);
    return fromRegistry(status);
}

HRESULT AMovieSetupUnregisterServer(CLSID server) {
    std::u16string keyName;
    if (!clsidKeyName(server, keyName))
        return E_INVALIDARG;
    // Takes the server subkey along with the class key, whatever server type it was registered
    // under.
    LSTATUS status = deleteKeyTree(HKEY_CLASSES_ROOT, keyName.c_str());
    // A class that is not registered is already unregistered.
    if (status == ERROR_FILE_NOT_FOUND)
        return S_OK;
    return fromRegistry(status);
}

HRESULT AMovieSetupRegisterFilterWithMapper(const AMOVIESETUP_FILTER* setup, BOOL doRegister) {
    CheckPointer(setup, E_POINTER);
    // Fails with RPC_E_CHANGED_MODE when the thread already uses another apartment model. COM is
    // usable then too, so the work goes on, but only a successful call may be balanced by
    // CoUninitialize.
    HRESULT init = CoInitialize(nullptr);
    IFilterMapper2* mapper2;
    IFilterMapper* mapper;
    HRESULT hr = createMapper(&mapper2, &mapper);
    if (SUCCEEDED(hr))
        hr = registerWithMapper(setup, mapper2, mapper, doRegister);
    // The interfaces must be released before CoUninitialize, which may unload the library that
    // implements them.
    releaseMappers(mapper2, mapper);
    CoFreeUnusedLibraries();
    if (SUCCEEDED(init))
        CoUninitialize();
    return hr;
}

HRESULT AMovieSetupRegisterTemplates(const CFactoryTemplate* templates, int count, BOOL doRegister) {
    HRESULT init = CoInitialize(nullptr);
    IFilterMapper2* mapper2;
    IFilterMapper* mapper;
    HRESULT hr = createMapper(&mapper2, &mapper);
    if (SUCCEEDED(hr)) {
        // One mapper serves all templates. The first failure ends the loop and is returned; if no
        // template has setup data, the result is that of createMapper.
        for (int i = 0; i < count; ++i) {
            if (!templates[i].m_pAMovieSetup_Filter)
                continue;
            hr = registerWithMapper(templates[i].m_pAMovieSetup_Filter, mapper2, mapper, doRegister);
            if (FAILED(hr))
                break;
        }
    }
    releaseMappers(mapper2, mapper);
    CoFreeUnusedLibraries();
    if (SUCCEEDED(init))
        CoUninitialize();
    return hr;
}
