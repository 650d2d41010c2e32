// The COM task allocator, BSTRs, VARIANT and PROPVARIANT clean-up.
#include "platform/com/objbase.h"

#include <climits>
#include <cstdlib>

extern "C" {

// Implements task memory on malloc and free, length-prefixed strings in malloc blocks of their
// own, and the copying and clearing of the tagged unions that own such memory. The type tag
// decides what a clear gives back: a string, a task memory block, an interface reference or
// nothing. A cleared union is zeroed, so clearing it again finds VT_EMPTY and releases nothing
// twice.
LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

// A size of 0 still yields a block of one byte, so a null result means failure, in which case the
// old block stays valid and owned by the caller.
LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
    return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void STDAPICALLTYPE CoTaskMemFree(LPVOID block) { std::free(block); }

// A BSTR points just past a 32-bit byte count and is followed by a null character.
BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Keeps prefix, text and null together within a UINT: the longest accepted length is
    // 2147483644, which needs 4294967294 bytes.
    if (length > (UINT_MAX - sizeof(UINT) - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
    const UINT bytes = length * UINT(sizeof(OLECHAR));
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(UINT) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    // The prefix counts bytes without the null, so three characters store 6.
    std::memcpy(block, &bytes, sizeof(UINT));
    // The caller gets an address four bytes into the block, which is why SysFreeString steps back
    // before freeing; CoTaskMemFree must not be given a BSTR.
    auto* string = reinterpret_cast<OLECHAR*>(block + sizeof(UINT));
    if (text != nullptr)
        std::memcpy(string, text, bytes);
    else
        std::memset(string, 0, bytes);
    string[length] = 0;
    return string;
}

BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* text) {
    if (text == nullptr) return nullptr;
    UINT length = 0;
    while (text[length] != 0) ++length;
    // Stops at the first null; text with embedded nulls has to go through SysAllocStringLen.
    return SysAllocStringLen(text, length);
}

void STDAPICALLTYPE SysFreeString(BSTR text) {
    if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(UINT));
}

UINT STDAPICALLTYPE SysStringLen(BSTR text) {
    if (text == nullptr) return 0;
    UINT bytes;
    // Reads the stored count instead of searching for a null, so embedded nulls are included in
    // the length.
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(UINT), sizeof(UINT));
    return bytes / UINT(sizeof(OLECHAR));
}

void STDAPICALLTYPE VariantInit(VARIANTARG* variant) {
    if (variant == nullptr) return;
    // Sets the tag without looking at the old contents, so a variant that owns something must be
    // cleared instead.
    variant->vt = VT_EMPTY;
    variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
}

namespace {

// Types held by value, which need no release. VariantClear and VariantCopy refuse a type that is
// neither listed here, nor a string, an interface or a reference.
bool isPlainVariantType(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_ERROR:
        case VT_BOOL: case VT_UI1: case VT_UI4: case VT_I8: case VT_UI8:
            return true;
        default:
            return false;
    }
}

}  // namespace

HRESULT STDAPICALLTYPE VariantClear(VARIANTARG* variant) {
    if (variant == nullptr) return E_INVALIDARG;
    const VARTYPE vt = variant->vt;
    // Tested first because the flag is combined with a base type: VT_BYREF | VT_BSTR must not free
    // the string it points to.
    if ((vt & VT_BYREF) != 0) {
        // A reference owns nothing.
    } else if (vt == VT_BSTR) {
        SysFreeString(variant->bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (variant->punkVal != nullptr) variant->punkVal->Release();
    } else if (!isPlainVariantType(vt)) {
        // Returns before the memset, so an unknown variant keeps its contents.
        return DISP_E_BADVARTYPE;
    }
    std::memset(variant, 0, sizeof(VARIANT));
    variant->vt = VT_EMPTY;
    return S_OK;
}

HRESULT STDAPICALLTYPE VariantCopy(VARIANTARG* destination, const VARIANTARG* source) {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    if (destination == source) return S_OK;
    const VARTYPE vt = source->vt;
    if ((vt & VT_BYREF) == 0 && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH && !isPlainVariantType(vt))
        return DISP_E_BADVARTYPE;
    // The copy is completed before the destination is cleared, so running out of memory leaves the
    // destination unchanged.
    VARIANT copy;
    std::memcpy(&copy, source, sizeof(VARIANT));
    if (vt == VT_BSTR && source->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    }
    const HRESULT cleared = VariantClear(destination);
    if (FAILED(cleared)) {
        // Only the duplicated string belongs to this call at this point; the interface reference
        // has not been added yet.
        if (vt == VT_BSTR) SysFreeString(copy.bstrVal);
        return cleared;
    }
    if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && copy.punkVal != nullptr) copy.punkVal->AddRef();
    std::memcpy(destination, &copy, sizeof(VARIANT));
    return S_OK;
}

HRESULT STDAPICALLTYPE PropVariantClear(PROPVARIANT* value) {
    if (value == nullptr) return S_OK;
    switch (value->vt) {
        case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_R4: case VT_R8:
        case VT_ERROR: case VT_BOOL: case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: case VT_I8: case VT_UI8:
            break;
        case VT_BSTR:
            SysFreeString(value->bstrVal);
            break;
        case VT_LPSTR:
            CoTaskMemFree(value->pszVal);
            break;
        case VT_LPWSTR:
            CoTaskMemFree(value->pwszVal);
            break;
        case VT_CLSID:
            CoTaskMemFree(value->puuid);
            break;
        case VT_BLOB:
        case VT_VECTOR | VT_UI1:  // a counted byte vector: count, then data, like a BLOB
            CoTaskMemFree(value->blob.pBlobData);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (value->punkVal != nullptr) value->punkVal->Release();
            break;
        default:
            // The type tag and the contents both survive this return.
            return STG_E_INVALIDPARAMETER;  // left untouched, as its contents are not understood
    }
    std::memset(value, 0, sizeof(PROPVARIANT));
    return S_OK;
}

}  // extern "C"
