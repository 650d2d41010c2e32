// COM object plumbing of the base classes: the non-delegating IUnknown that makes aggregation
// work, the per-module object count behind DllCanUnloadNow, and the class-factory templates.
#pragma once

#include "platform/com/objbase.h"
#include "platform/dshow/strmif.h"

#include <atomic>

#ifndef NOERROR
#define NOERROR S_OK
#endif

#define CheckPointer(p, ret) \
    do {                     \
        if ((p) == nullptr)  \
            return (ret);    \
    } while (0)

// The inner IUnknown of an object that can be aggregated: the methods that act on the object
// itself, whoever controls it.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

// Counts the live objects of the module, so that the module is not unloaded under them.
class CBaseObject {
public:
    explicit CBaseObject(const WCHAR* name);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive();

protected:
    const WCHAR* m_pName;  // for diagnostics only; not copied

private:
    static std::atomic<LONG> s_cObjects;
};

// Reference counting and interface lookup through the controlling unknown: the outer object when
// the object is aggregated, else the object's own non-delegating unknown.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(const WCHAR* name, LPUNKNOWN outer);
    CUnknown(const WCHAR* name, LPUNKNOWN outer, HRESULT* status);
    ~CUnknown() override = default;

    LPUNKNOWN GetOwner() const { return m_pUnknown; }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

protected:
    std::atomic<LONG> m_cRef{0};

private:
    // The object's own IUnknown, answering with the non-delegating methods: what an outer object
    // holds of an aggregated object, and the controlling unknown of one that is not aggregated.
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(CUnknown* self) : m_self(self) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
            return m_self->NonDelegatingQueryInterface(riid, object);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_self->NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_self->NonDelegatingRelease(); }

    private:
        CUnknown* const m_self;
    };

    InnerUnknown m_inner;
    const LPUNKNOWN m_pUnknown;
};

// Hands out an interface pointer with a new reference.
inline HRESULT GetInterface(LPUNKNOWN unknown, void** object) {
    CheckPointer(object, E_POINTER);
    *object = unknown;
    unknown->AddRef();
    return NOERROR;
}

// AddRef and Release of an object that is never aggregated (an enumerator, a class factory): its
// own atomic count, starting at `initial`, and the object deleted with its last reference.
template <class Interface>
class CRefCounted : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = m_cRef.fetch_sub(1) - 1;
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }

protected:
    explicit CRefCounted(LONG initial) : m_cRef(initial) {}
    virtual ~CRefCounted() = default;

private:
    std::atomic<LONG> m_cRef;
};

// The IUnknown methods of every interface an object implements go to its controlling unknown.
#define DECLARE_IUNKNOWN                                                                                   \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {                        \
        return GetOwner()->QueryInterface(riid, object);                                                   \
    }                                                                                                      \
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }                             \
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }

// One creatable class of the module. The module defines g_Templates and g_cTemplates.
typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN outer, HRESULT* status);
typedef void (*LPFNInitRoutine)(BOOL loading, const CLSID* clsid);

class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;  // may be set while the module loads; a null entry matches nothing
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID clsid) const { return m_ClsID && IsEqualCLSID(*m_ClsID, clsid); }
    CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* status) const { return m_lpfnNew(outer, status); }
};

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The module's instance handle, stored by DllEntryPoint at process attach.
extern HINSTANCE g_hInst;

// The base classes' DLL entry routine; the module's DllMain forwards to it.
BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID reserved);

// COM server entry points of the module, exported from it: S_OK from DllCanUnloadNow when no
// object and no server lock of the module exists; class factories for g_Templates.
extern "C" DECLSPEC_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow();
extern "C" DECLSPEC_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object);
