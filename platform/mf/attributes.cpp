// Attribute values, their PROPVARIANT forms, attribute stores and media types.
#include "platform/mf/attributes.h"

#include <cstring>
#include <new>

#include "platform/mf/media_type.h"

namespace platform::mf::detail {

// Stores attributes as a flat list of GUID keys and variant values, converts those values to and
// from PROPVARIANT, and compares whole media types with the result. Lookups are linear, and set
// replaces an existing key, so a key occurs at most once. The code switches on the variant's
// index, which makes the order of AttributeValue's alternatives part of the contract between the
// conversion and comparison functions. MediaType::IsEqual brings the pieces together: it takes its
// own items from snapshot, the other type's through itemsOf, and checks them with itemsContained.
const AttributeValue* AttributeStore::find(REFGUID key) const {
    for (const auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

void AttributeStore::set(REFGUID key, AttributeValue value) {
    for (auto& item : items_)
        if (item.first == key) {
            // Replacing in place keeps the item's position; only new keys go to the end.
            item.second = std::move(value);
            return;
        }
    items_.emplace_back(key, std::move(value));
}

bool AttributeStore::erase(REFGUID key) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    return false;
}

// Returns a null-terminated copy that the receiver must release with CoTaskMemFree, or null when
// the allocation fails.
LPWSTR copyToTaskMemory(const std::u16string& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return nullptr;
    text.copy(out, text.size());
    out[text.size()] = 0;
    return out;
}

// Fills out with storage and references of its own, so the caller must release it with
// PropVariantClear. The case numbers follow the alternatives: UINT32, UINT64, double, GUID,
// string, bytes, interface.
HRESULT toPropVariant(const AttributeValue& value, PROPVARIANT* out) {
    PropVariantInit(out);
    switch (value.index()) {
        case 0: out->vt = VT_UI4; out->ulVal = std::get<UINT32>(value); break;
        case 1: out->vt = VT_UI8; out->uhVal = std::get<UINT64>(value); break;
        case 2: out->vt = VT_R8; out->dblVal = std::get<double>(value); break;
        case 3: {
            auto* guid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(GUID)));
            if (guid == nullptr) return E_OUTOFMEMORY;
            *guid = std::get<GUID>(value);
            // The type is set only after the allocation has succeeded, so a failure leaves out
            // empty and harmless to clear.
            out->vt = VT_CLSID;
            out->puuid = guid;
            break;
        }
        case 4: {
            LPWSTR text = copyToTaskMemory(std::get<std::u16string>(value));
            if (text == nullptr) return E_OUTOFMEMORY;
            out->vt = VT_LPWSTR;
            out->pwszVal = text;
            break;
        }
        case 5: {
            const auto& blob = std::get<std::vector<UINT8>>(value);
            auto* data = static_cast<BYTE*>(CoTaskMemAlloc(blob.size()));
            if (data == nullptr) return E_OUTOFMEMORY;
            if (!blob.empty()) std::memcpy(data, blob.data(), blob.size());
            // A counted byte vector has the BLOB's layout: count, then pointer.
            out->vt = VT_VECTOR | VT_UI1;
            out->blob.cbSize = ULONG(blob.size());
            out->blob.pBlobData = data;
            break;
        }
        default: {
            IUnknown* unknown = std::get<ComPtr<IUnknown>>(value).get();
            // The PROPVARIANT holds its own reference, which PropVariantClear later releases. A
            // null interface is passed on as VT_UNKNOWN with a null pointer.
            if (unknown != nullptr) unknown->AddRef();
            out->vt = VT_UNKNOWN;
            out->punkVal = unknown;
            break;
        }
    }
    return S_OK;
}

HRESULT fromPropVariant(const PROPVARIANT& value, AttributeValue* out) {
    switch (value.vt) {
        case VT_UI4: *out = UINT32(value.ulVal); return S_OK;
        case VT_UI8: *out = UINT64(value.uhVal); return S_OK;
        case VT_R8: *out = value.dblVal; return S_OK;
        case VT_CLSID:
            // A null GUID or string pointer is refused, because there is nothing to copy from.
            if (value.puuid == nullptr) return E_INVALIDARG;
            *out = GUID(*value.puuid);
            return S_OK;
        case VT_LPWSTR:
            if (value.pwszVal == nullptr) return E_INVALIDARG;
            *out = std::u16string(value.pwszVal);
            return S_OK;
        case VT_VECTOR | VT_UI1:
            // A null pointer is accepted only with a zero count, which yields an empty vector.
            if (value.blob.pBlobData == nullptr && value.blob.cbSize != 0) return E_INVALIDARG;
            *out = value.blob.cbSize == 0
                       ? std::vector<UINT8>()
                       : std::vector<UINT8>(value.blob.pBlobData, value.blob.pBlobData + value.blob.cbSize);
            return S_OK;
        case VT_UNKNOWN: *out = ComPtr<IUnknown>(value.punkVal, true); return S_OK;
        default: return MF_E_INVALIDTYPE;
    }
}

// Values of different types are never equal, even if the numbers match: UINT32 5 differs from
// UINT64 5. Strings and byte vectors compare by content, and a NaN double is unequal even to
// itself.
bool sameValue(const AttributeValue& a, const AttributeValue& b) {
    if (a.index() != b.index()) return false;
    // Interfaces are compared by pointer, so two objects with the same content still differ.
    if (a.index() == 6) return std::get<ComPtr<IUnknown>>(a).get() == std::get<ComPtr<IUnknown>>(b).get();
    switch (a.index()) {
        case 0: return std::get<0>(a) == std::get<0>(b);
        case 1: return std::get<1>(a) == std::get<1>(b);
        case 2: return std::get<2>(a) == std::get<2>(b);
        case 3: return std::get<3>(a) == std::get<3>(b);
        case 4: return std::get<4>(a) == std::get<4>(b);
        default: return std::get<5>(a) == std::get<5>(b);
    }
}

// Order does not matter, and an empty subset is contained in anything. The search stops at the
// first matching key, which suffices because stores keep keys unique.
bool itemsContained(const std::vector<std::pair<GUID, AttributeValue>>& subset,
                    const std::vector<std::pair<GUID, AttributeValue>>& superset) {
    for (const auto& [key, value] : subset) {
        bool found = false;
        for (const auto& [otherKey, otherValue] : superset)
            if (key == otherKey) {
                found = sameValue(value, otherValue);
                break;
            }
        if (!found) return false;
    }
    return true;
}

std::vector<std::pair<GUID, AttributeValue>> itemsOf(IMFAttributes* attributes) {
    std::vector<std::pair<GUID, AttributeValue>> items;
    // The lock spans both the count and the loop, so the indexes keep referring to the same items
    // while they are read.
    attributes->LockStore();
    UINT32 count = 0;
    attributes->GetCount(&count);
    for (UINT32 i = 0; i < count; ++i) {
        GUID key;
        PROPVARIANT value;
        PropVariantInit(&value);
        AttributeValue item;
        // An item that cannot be read, or whose type fromPropVariant does not support, is left out
        // of the result rather than failing the call.
        if (SUCCEEDED(attributes->GetItemByIndex(i, &key, &value)) && SUCCEEDED(fromPropVariant(value, &item)))
            items.emplace_back(key, std::move(item));
        // Runs for each item, converted or not. Strings, GUIDs and bytes have been copied by then,
        // so freeing the originals does not affect the list.
        PropVariantClear(&value);
    }
    attributes->UnlockStore();
    return items;
}

namespace {

class AttributeObject final
    : public AttributesImpl<com::ComObject<AttributeObject, com::Iface<IMFAttributes, IID_IMFAttributes>>> {};

}  // namespace

// Media types

HRESULT STDMETHODCALLTYPE MediaType::GetMajorType(GUID* majorType) {
    if (majorType == nullptr) return E_POINTER;
    return GetGUID(MF_MT_MAJOR_TYPE, majorType);
}

HRESULT STDMETHODCALLTYPE MediaType::IsCompressedFormat(BOOL* compressed) {
    if (compressed == nullptr) return E_POINTER;
    UINT32 value = 0;
    // An explicit MF_MT_COMPRESSED attribute takes precedence over the guess below.
    if (read(MF_MT_COMPRESSED, &value)) {
        *compressed = value != 0;
        return S_OK;
    }
    // Without it, only a nonzero MF_MT_ALL_SAMPLES_INDEPENDENT means uncompressed; a missing or
    // zero value reports TRUE.
    UINT32 independent = 0;
    *compressed = read(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent) && independent != 0 ? FALSE : TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE MediaType::IsEqual(IMFMediaType* other, DWORD* flags) {
    if (other == nullptr || flags == nullptr) return E_POINTER;
    *flags = 0;
    GUID ours{}, theirs{};
    const bool ourMajor = SUCCEEDED(GetGUID(MF_MT_MAJOR_TYPE, &ours));
    const bool theirMajor = SUCCEEDED(other->GetGUID(MF_MT_MAJOR_TYPE, &theirs));
    // A type without a major type cannot be compared, so this is an error rather than a mismatch;
    // flags is already 0 by then.
    if (!ourMajor || !theirMajor) return E_INVALIDARG;
    if (ours == theirs) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    const bool ourSub = SUCCEEDED(GetGUID(MF_MT_SUBTYPE, &ours));
    const bool theirSub = SUCCEEDED(other->GetGUID(MF_MT_SUBTYPE, &theirs));
    // Two types that both lack a subtype count as equal here. The GUIDs are compared only when
    // both reads succeeded, since the variables still held the major types before them.
    if (ourSub == theirSub && (!ourSub || ours == theirs)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    const auto mine = snapshot();
    const auto yours = itemsOf(other);
    // With unique keys, equal sizes plus containment in one direction prove that both sets are the
    // same. The two data flags are set together, so this code does not tell format data from user
    // data.
    if (mine.size() == yours.size() && itemsContained(mine, yours))
        *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    const DWORD all = MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
                      MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    // S_FALSE is also a success code, so a caller testing only SUCCEEDED would take different
    // types for equal.
    return *flags == all ? S_OK : S_FALSE;
}

}  // namespace platform::mf::detail

using namespace platform::mf::detail;

extern "C" {

// initialSize is not used; the store grows as attributes are set.
HRESULT STDAPICALLTYPE MFCreateAttributes(IMFAttributes** attributes, UINT32 initialSize) {
    return platform::com::createInstance<AttributeObject>(nullptr, IID_IMFAttributes,
                                                          reinterpret_cast<void**>(attributes));
}

HRESULT STDAPICALLTYPE MFCreateMediaType(IMFMediaType** type) {
    return platform::com::createInstance<MediaType>(nullptr, IID_IMFMediaType, reinterpret_cast<void**>(type));
}
}
