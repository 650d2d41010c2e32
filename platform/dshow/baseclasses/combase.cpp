#include "platform/dshow/baseclasses/combase.h"

std::atomic<LONG> CBaseObject::s_cObjects{0};

CBaseObject::CBaseObject(const WCHAR* name) : m_pName(name) { s_cObjects.fetch_add(1); }

CBaseObject::~CBaseObject() { s_cObjects.fetch_sub(1); }

LONG CBaseObject::ObjectsActive() { return s_cObjects.load(); }

// Without an outer object the controlling unknown is the object's own inner one.
CUnknown::CUnknown(const WCHAR* name, LPUNKNOWN outer)
    : CBaseObject(name), m_inner(this), m_pUnknown(outer ? outer : static_cast<LPUNKNOWN>(&m_inner)) {}

CUnknown::CUnknown(const WCHAR* name, LPUNKNOWN outer, HRESULT*) : CUnknown(name, outer) {}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** object) {
    CheckPointer(object, E_POINTER);
    if (IsEqualIID(riid, IID_IUnknown))
        return GetInterface(&m_inner, object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    LONG count = m_cRef.fetch_sub(1) - 1;
    if (count == 0) {
        // Keeps the count above zero while the destructor runs, so that an AddRef/Release pair
        // made during destruction cannot delete the object a second time.
        m_cRef.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}
