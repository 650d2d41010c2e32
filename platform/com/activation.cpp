// Object activation: the platform's built-in classes first, then registered in-process servers.
#include "platform/com/com_object.h"
#include "platform/com/objbase.h"
#include "platform/com/runtime.h"

#include <mutex>
#include <vector>

namespace {

struct BuiltinEntry {
    CLSID clsid;
    platform::com::BuiltinCreate create;
};

// Function-local, so that BuiltinClass objects of any translation unit may register during static
// initialisation, whatever the order.
struct BuiltinTable {
    std::mutex mutex;
    std::vector<BuiltinEntry> entries;
};

BuiltinTable& builtinTable() {
    static BuiltinTable table;
    return table;
}

platform::com::BuiltinCreate findBuiltin(REFCLSID clsid) {
    BuiltinTable& table = builtinTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const BuiltinEntry& entry : table.entries)
        if (entry.clsid == clsid) return entry.create;
    return nullptr;
}

// Class object of a built-in class. Built-in classes live as long as the process, so the factory
// needs no server lock bookkeeping beyond its own reference count.
class BuiltinFactory final
    : public platform::com::ComObject<BuiltinFactory, platform::com::Iface<IClassFactory, IID_IClassFactory>> {
public:
    explicit BuiltinFactory(platform::com::BuiltinCreate create) : create_(create) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        return create_(outer, riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    platform::com::BuiltinCreate create_;
};

bool wantsInproc(DWORD context) { return (context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) != 0; }

}  // namespace

namespace platform::com {

BuiltinClass::BuiltinClass(const CLSID& clsid, BuiltinCreate create) {
    BuiltinTable& table = builtinTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.entries.push_back({clsid, create});
}

}  // namespace platform::com

extern "C" {

HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID riid, LPVOID* object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!platform::com::detail::threadCanUseCom()) return CO_E_NOTINITIALIZED;
    if (!wantsInproc(context)) return REGDB_E_CLASSNOTREG;  // only in-process servers exist here
    if (platform::com::BuiltinCreate create = findBuiltin(clsid))
        return platform::com::createInstance<BuiltinFactory>(nullptr, riid, object, create);
    return platform::com::detail::getInprocClassObject(clsid, riid, object);
}

HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!platform::com::detail::threadCanUseCom()) return CO_E_NOTINITIALIZED;
    if (!wantsInproc(context)) return REGDB_E_CLASSNOTREG;
    if (platform::com::BuiltinCreate create = findBuiltin(clsid)) {
        const HRESULT hr = create(outer, riid, object);
        if (FAILED(hr)) *object = nullptr;
        return hr;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = platform::com::detail::getInprocClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

}  // extern "C"
