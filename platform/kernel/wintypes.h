// Windows base types, GUIDs, HRESULTs and Win32 error codes with Windows sizes on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Fixed-width on purpose: long is 64 bits on x86-64 Linux but 32 on Windows, so a plain long here
// would change structure layouts.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
// An integer, not bool: any nonzero value counts as true, so test it against zero rather than
// against TRUE.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t BOOLEAN;
typedef uint16_t WORD;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef float FLOAT;
typedef double DOUBLE;
typedef size_t SIZE_T;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;

typedef char CHAR;
// wchar_t is 4 bytes on Linux, so L"..." literals do not convert to LPCWSTR; u"..." literals do.
typedef char16_t WCHAR;  // UTF-16 code unit, like wchar_t on Windows
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;

// Every handle type here is the same void*, so the compiler cannot catch an HMODULE passed where
// another HANDLE is meant.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;

typedef int32_t HRESULT;
typedef LONG LSTATUS;

static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4, "Windows sizes");
static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 code unit");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The halves overlay QuadPart in little-endian order, low half first: QuadPart 0x100000002 reads
// as HighPart 1 and LowPart 2. HighPart is signed because it carries the sign of the whole value.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    };
    ULONGLONG QuadPart;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding, which is what lets IsEqualGUID
// compare raw memory.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID layout");
// These are aliases, not distinct types, so overloads cannot tell an IID from a CLSID, and the
// GUID operators below serve them all.
typedef GUID IID;
typedef GUID CLSID;
typedef GUID FMTID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// One calling convention on x86-64: the Windows markers are empty.
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define WINAPI
#define CALLBACK
// The macro ends at the method name and the parameter list follows it: STDMETHOD(Foo)(int x) PURE;
// becomes virtual HRESULT Foo(int x) = 0;.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define PURE = 0

// What a shared library exports; the libraries build with everything else hidden.
#define DECLSPEC_EXPORT __attribute__((visibility("default")))
// The platform library's interface: the calls declared between these two are what it exports.
#define PLATFORM_API_BEGIN _Pragma("GCC visibility push(default)")
// Must close each PLATFORM_API_BEGIN in the same header, or default visibility carries on into
// whatever the including source declares next.
#define PLATFORM_API_END _Pragma("GCC visibility pop")

// HRESULT helpers
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
// Failure is the sign bit alone, so S_FALSE (1) counts as success; code that must tell it from
// S_OK has to compare directly.
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define FACILITY_WIN32 7
// Severity goes to bit 31, facility to bit 16 and up, code to the low bits: (1, 7, 5) gives
// 0x80070005, the value of E_ACCESSDENIED. Nothing is masked, so a code above 0xFFFF would spill
// into the facility.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
// Zero stays S_OK, and a value with the top bit set is taken as an HRESULT already and returned
// unchanged, so applying this twice is harmless. Other values keep their low 16 bits:
// ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
inline constexpr HRESULT HRESULT_FROM_WIN32(uint32_t x) {
    return (HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)(((x) & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_ABORT ((HRESULT)0x80004004u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFu)
#define E_ACCESSDENIED ((HRESULT)0x80070005u)
#define E_HANDLE ((HRESULT)0x80070006u)
// Carries Win32 code 14 (ERROR_OUTOFMEMORY). ERROR_NOT_ENOUGH_MEMORY (8), which
// win32ErrorFromErrno gives for ENOMEM, converts to 0x80070008 instead, so a comparison with this
// constant does not match it.
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
// Equal to HRESULT_FROM_WIN32(ERROR_NOT_FOUND), since 1168 is 0x490.
#define E_NOTFOUND ((HRESULT)0x80070490u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define REGDB_E_READREGDB ((HRESULT)0x80040150u)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3u)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8u)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001u)
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005u)
#define STG_E_INVALIDPARAMETER ((HRESULT)0x80030057u)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005u)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008u)

// Win32 error codes (GetLastError, registry results)
#define ERROR_SUCCESS 0L
// The L suffix makes these constants 64 bits wide on x86-64 Linux. They fit a DWORD unchanged, but
// template deduction and variadic calls see a long.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_BAD_LENGTH 24L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DISK_FULL 112L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_MAPPED_ALIGNMENT 1132L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_SET_NOT_FOUND 1170L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_TIMEOUT 1460L
#define ERROR_INVALID_TASK_NAME 1550L

// Wide text in system code: std::wstring and L"..." on Windows, UTF-16 here. System code spells
// wide strings and literals through these two, so the same sources build on Windows.
#include <string>
typedef std::basic_string<WCHAR> WString;
#ifndef WTEXT
// Pastes u onto the argument before any macro expansion, so it takes only a literal: WTEXT("a")
// becomes u"a", while WTEXT(NAME) becomes the identifier uNAME.
#define WTEXT(text) u##text
#endif
