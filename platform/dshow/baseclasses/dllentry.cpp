// The module's COM entry points (class factory, DllGetClassObject, DllCanUnloadNow), its server
// registration over g_Templates, and its DLL entry routine with the load hook that stands in for
// the Windows loader's DllMain calls.
//
// All of it lives in this one object file on purpose: a filter module links this object itself
// (strmbase_link_module), so the exported DllGetClassObject and DllCanUnloadNow and the load hook
// are always part of it; its DllMain forwards to DllEntryPoint here.
#include "platform/dshow/baseclasses/combase.h"
#include "platform/dshow/baseclasses/dllsetup.h"

#include <new>
#include <string>
#include <vector>

HINSTANCE g_hInst = nullptr;

namespace {

std::atomic<LONG> g_serverLocks{0};

class CClassFactory : public CRefCounted<IClassFactory>, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* entry)
        : CRefCounted<IClassFactory>(0), CBaseObject(u"Class factory"), m_pTemplate(entry) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        CheckPointer(object, E_POINTER);
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return NOERROR;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        CheckPointer(object, E_POINTER);
        *object = nullptr;
        // An aggregated object hands its outer object only its inner unknown.
        if (outer && !IsEqualIID(riid, IID_IUnknown))
            return E_NOINTERFACE;

        HRESULT hr = NOERROR;
        CUnknown* created = m_pTemplate->CreateInstance(outer, &hr);
        if (!created)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete created;
            return hr;
        }
        // The temporary reference makes a failed query destroy the object.
        created->NonDelegatingAddRef();
        hr = created->NonDelegatingQueryInterface(riid, object);
        created->NonDelegatingRelease();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            g_serverLocks.fetch_add(1);
        else
            g_serverLocks.fetch_sub(1);
        return NOERROR;
    }

private:
    const CFactoryTemplate* m_pTemplate;
};

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    CheckPointer(object, E_POINTER);
    *object = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
        return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate* entry = &g_Templates[i];
        if (!entry->IsClassID(clsid))
            continue;
        auto* factory = new (std::nothrow) CClassFactory(entry);
        if (!factory)
            return E_OUTOFMEMORY;
        factory->AddRef();
        *object = static_cast<IClassFactory*>(factory);
        return NOERROR;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return (g_serverLocks.load() > 0 || CBaseObject::ObjectsActive() > 0) ? S_FALSE : S_OK;
}

HRESULT AMovieDllRegisterServer2(BOOL doRegister) {
    // The module's own path: COM loads the classes from it.
    std::vector<char> path(4096);
    DWORD length = GetModuleFileNameA(static_cast<HMODULE>(g_hInst), path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
        return HRESULT_FROM_WIN32(GetLastError());
    if (length >= path.size())
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    int units = MultiByteToWideChar(CP_ACP, 0, path.data(), -1, nullptr, 0);
    if (units <= 0)
        return HRESULT_FROM_WIN32(GetLastError());
    std::u16string widePath(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_ACP, 0, path.data(), -1, widePath.data(), units);

    HRESULT hr = NOERROR;
    if (doRegister) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
            if (g_Templates[i].m_ClsID)
                hr = AMovieSetupRegisterServer(*g_Templates[i].m_ClsID, g_Templates[i].m_Name, widePath.c_str());
        }
        if (FAILED(hr))
            return hr;
    }

    hr = AMovieSetupRegisterTemplates(g_Templates, g_cTemplates, doRegister);

    // Unregistering removes the server keys last, once the mapper has let go of the classes.
    if (SUCCEEDED(hr) && !doRegister) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
            if (g_Templates[i].m_ClsID)
                hr = AMovieSetupUnregisterServer(*g_Templates[i].m_ClsID);
        }
    }
    return hr;
}

BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // No thread notifications exist here to turn off, and the stack-protection cookie is the
        // compiler's own (-fstack-protector) on this system.
        g_hInst = instance;
        for (int i = 0; i < g_cTemplates; ++i) {
            if (g_Templates[i].m_lpfnInit)
                g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
        }
        break;
    case DLL_PROCESS_DETACH:
        for (int i = 0; i < g_cTemplates; ++i) {
            if (g_Templates[i].m_lpfnInit)
                g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
        }
        break;
    default:
        break;
    }
    return TRUE;
}

// ---- Load hook ------------------------------------------------------------------------------
//
// Nothing on Linux calls DllMain, so the module calls its own when it is loaded and unloaded.
//
// Order at load: the dynamic loader runs the module's initialisers in .init_array order, and this
// object is linked after every other input of the module, so the module's C++ static initialisers
// have run (a constant-initialised g_Templates needs none). Only then does DllMain see the templates, as it does after the C run
// time's initialisers on Windows. The hook's destructor makes the detach call when the module is
// unloaded or the process exits.
//
// The reference to DllMain is protected: it binds to this module's own definition even when
// another loaded object exports a DllMain of the same name.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
    __attribute__((visibility("protected")));

namespace {

HINSTANCE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&thisModule), &module);
    return module;
}

__attribute__((constructor)) void attachModule() { DllMain(thisModule(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void detachModule() { DllMain(g_hInst, DLL_PROCESS_DETACH, nullptr); }

}  // namespace
