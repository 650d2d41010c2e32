// A minimal in-process COM server for the runtime's tests: one class, a class factory, the four
// server exports, and a count of live objects and server locks for DllCanUnloadNow.
#include "platform/com/com_object.h"
#include "platform/com/objbase.h"
#include "platform/com/winreg.h"
#include "tests/com/test_server.h"

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

using platform::com::ComObject;
using platform::com::Iface;

// One total for test objects, factories and server locks, so DllCanUnloadNow needs a single
// comparison. It is atomic because clients may create and release on different threads.
std::atomic<long> liveObjects{0};

class TestObject final : public ComObject<TestObject, Iface<ITestObject, IID_ITestObject>> {
public:
    TestObject() { ++liveObjects; }
    ~TestObject() { --liveObjects; }
    LONG STDMETHODCALLTYPE Answer() override { return 42; }
};

// A factory counts as live as well, so a client that holds only the factory still keeps the
// library loaded.
class Factory final : public ComObject<Factory, Iface<IClassFactory, IID_IClassFactory>> {
public:
    Factory() { ++liveObjects; }
    ~Factory() { --liveObjects; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        return platform::com::createInstance<TestObject>(outer, riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Locks and unlocks must balance, as they share the total with the objects: one object and
        // one lock make 2, and unlocking leaves 1.
        lock ? ++liveObjects : --liveObjects;
        return S_OK;
    }
};

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::u16string clsidKey() {
    // Holds the 38 characters of the GUID text and its terminator.
    OLECHAR text[40];
    StringFromGUID2(CLSID_TestObject, text, 40);
    return u"CLSID\\" + std::u16string(text);
}

// ERROR_SUCCESS becomes S_OK and other codes become failures, so callers can test with SUCCEEDED
// and FAILED.
HRESULT fromWin32(LSTATUS status) { return HRESULT_FROM_WIN32(DWORD(status)); }

// The size is in bytes and includes the terminator, so "Both" is stored as 10. A null name sets
// the key's default value.
HRESULT setString(HKEY key, const char16_t* name, const std::u16string& value) {
    return fromWin32(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    DWORD((value.size() + 1) * sizeof(WCHAR))));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   LPVOID* object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_TestObject) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory;
    const HRESULT hr = factory->QueryInterface(riid, object);
    // Drops the local reference whether or not the query succeeded; after a success the caller's
    // own reference keeps the factory alive.
    factory->Release();
    return hr;
}

__attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return liveObjects.load() == 0 ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllRegisterServer() {
    Dl_info info;
    char path[PATH_MAX];
    // Finds the library's file from the address of this very function, then makes the path
    // absolute so that loading does not depend on the current folder.
    if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || realpath(info.dli_fname, path) == nullptr)
        return E_FAIL;
    HKEY classKey = nullptr;
    HRESULT hr = fromWin32(RegCreateKeyExW(HKEY_CLASSES_ROOT, clsidKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &classKey, nullptr));
    if (FAILED(hr)) return hr;
    // From here a failure skips the later writes but not the closing of the keys; server stays
    // null if its key was never opened.
    hr = setString(classKey, nullptr, u"Test Object");
    HKEY server = nullptr;
    if (SUCCEEDED(hr))
        hr = fromWin32(
            RegCreateKeyExW(classKey, u"InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &server, nullptr));
    if (SUCCEEDED(hr)) hr = setString(server, nullptr, widen(path));
    if (SUCCEEDED(hr)) hr = setString(server, u"ThreadingModel", u"Both");
    if (server != nullptr) RegCloseKey(server);
    RegCloseKey(classKey);
    return hr;
}

__attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllUnregisterServer() {
    // Removes the class key together with its InprocServer32 subkey. A key that is already gone
    // counts as success, so unregistering can be repeated.
    const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey().c_str());
    return status == ERROR_FILE_NOT_FOUND ? S_OK : fromWin32(status);
}

}  // extern "C"
