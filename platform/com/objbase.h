// COM: IUnknown, class factories, apartments, activation, task memory, GUID strings, VARIANT and
// PROPVARIANT. One runtime per process, in libvyxplatform.so.
#pragma once

#include "platform/windows.h"

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Class contexts and apartment models
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// Storage modes (used by property stores)
#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u

// BSTR: length-prefixed UTF-16 string from the COM allocator
typedef OLECHAR* BSTR;

typedef unsigned short VARTYPE;
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_BLOB = 65,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};
typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        PVOID byref;
        ULONG ulVal;
        ULONGLONG ullVal;
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } record;  // widest member: gives the Windows x64 size
    };
};
static_assert(sizeof(VARIANT) == 24, "VARIANT layout (Windows x64)");
typedef VARIANT VARIANTARG;

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;  // from CoTaskMemAlloc
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        BYTE bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        CLSID* puuid;
        BSTR bstrVal;
        LPSTR pszVal;
        LPWSTR pwszVal;
        IUnknown* punkVal;
        BLOB blob;
    };
};
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT layout (Windows x64)");
typedef const PROPVARIANT& REFPROPVARIANT;

PLATFORM_API_BEGIN
extern "C" {

// Apartments: per-thread bookkeeping. The first initialisation of a thread gives S_OK, later
// ones of the same model S_FALSE, one of the other model RPC_E_CHANGED_MODE; each successful
// initialisation is balanced by one CoUninitialize.
HRESULT STDAPICALLTYPE CoInitialize(LPVOID reserved);
HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID reserved, DWORD coInit);
void STDAPICALLTYPE CoUninitialize();

// Activation: the platform's built-in classes first, then in-process servers registered under
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (the library is loaded and asked through
// DllGetClassObject).
HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object);
HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID riid, LPVOID* object);
// Unloads the loaded in-process servers whose DllCanUnloadNow answers S_OK.
void STDAPICALLTYPE CoFreeUnusedLibraries();

// Task memory
LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T bytes);
LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void STDAPICALLTYPE CoTaskMemFree(LPVOID block);

// GUID strings: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal
HRESULT STDAPICALLTYPE StringFromCLSID(REFCLSID clsid, LPOLESTR* text);  // text from CoTaskMemAlloc
HRESULT STDAPICALLTYPE StringFromIID(REFIID iid, LPOLESTR* text);
int STDAPICALLTYPE StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);  // characters with the null, 0 if too small
HRESULT STDAPICALLTYPE CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT STDAPICALLTYPE IIDFromString(LPCOLESTR text, LPIID iid);

// BSTR and VARIANT
BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* text);
BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* text, UINT length);
void STDAPICALLTYPE SysFreeString(BSTR text);
UINT STDAPICALLTYPE SysStringLen(BSTR text);
void STDAPICALLTYPE VariantInit(VARIANTARG* variant);
HRESULT STDAPICALLTYPE VariantClear(VARIANTARG* variant);
HRESULT STDAPICALLTYPE VariantCopy(VARIANTARG* destination, const VARIANTARG* source);

// PROPVARIANT
inline void PropVariantInit(PROPVARIANT* value) { std::memset(value, 0, sizeof(PROPVARIANT)); }
HRESULT STDAPICALLTYPE PropVariantClear(PROPVARIANT* value);
}
PLATFORM_API_END

// Built-in classes of the platform (filter mapper, device enumerators, graph, allocator, ...):
// each platform family registers its classes at load with a static BuiltinClass. Creation gets
// the outer object (may be null) and returns an object holding one reference through `object`.
// Not exported: only code inside the platform library adds to its table.
namespace platform::com {
using BuiltinCreate = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);
struct BuiltinClass {
    BuiltinClass(const CLSID& clsid, BuiltinCreate create);
};
}  // namespace platform::com
