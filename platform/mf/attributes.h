// IMFAttributes over an ordered map of typed values, for every attribute-bearing object of the
// platform (attribute stores, media types, samples, activation objects, descriptors).
#pragma once

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/mf/internal.h"

namespace platform::mf::detail {

using AttributeValue =
    std::variant<UINT32, UINT64, double, GUID, std::u16string, std::vector<UINT8>, ComPtr<IUnknown>>;

// Items in the order they were first set (GetItemByIndex walks that order).
class AttributeStore {
public:
    // Null means the key is absent. Otherwise the pointer aims into the items_ vector, so a later
    // set, erase or clear may leave it dangling; AttributesImpl uses it only while holding mutex_.
    const AttributeValue* find(REFGUID key) const;
    void set(REFGUID key, AttributeValue value);
    bool erase(REFGUID key);
    void clear() { items_.clear(); }
    const std::vector<std::pair<GUID, AttributeValue>>& items() const { return items_; }

private:
    // The store has no lock of its own; AttributesImpl guards its uses with mutex_.
    std::vector<std::pair<GUID, AttributeValue>> items_;
};

HRESULT toPropVariant(const AttributeValue& value, PROPVARIANT* out);
HRESULT fromPropVariant(const PROPVARIANT& value, AttributeValue* out);
bool sameValue(const AttributeValue& a, const AttributeValue& b);

// The IMFAttributes methods for a COM object Base (a ComObject whose interfaces derive from
// IMFAttributes). One recursive lock guards the items; LockStore holds it across calls.
template <class Base>
class AttributesImpl : public Base {
public:
    // A null value turns the call into an existence test: S_OK when the key is present,
    // MF_E_ATTRIBUTENOTFOUND when it is not.
    HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* value) override {
        std::lock_guard lock(mutex_);
        const AttributeValue* item = store_.find(key);
        if (item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
        return value == nullptr ? S_OK : toPropVariant(*item, value);
    }
    HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
        if (type == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        const AttributeValue* item = store_.find(key);
        if (item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
        // Indexed by the variant's alternative index, so the order must follow AttributeValue
        // exactly: std::u16string is alternative 4 and types[4] is MF_ATTRIBUTE_STRING. Adding or
        // moving an alternative means changing both lists together.
        static constexpr MF_ATTRIBUTE_TYPE types[] = {MF_ATTRIBUTE_UINT32, MF_ATTRIBUTE_UINT64, MF_ATTRIBUTE_DOUBLE,
                                                      MF_ATTRIBUTE_GUID,   MF_ATTRIBUTE_STRING, MF_ATTRIBUTE_BLOB,
                                                      MF_ATTRIBUTE_IUNKNOWN};
        *type = types[item->index()];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override {
        if (result == nullptr) return E_POINTER;
        *result = FALSE;
        AttributeValue theirs;
        // A value that cannot be converted cannot equal a stored one, so a failed conversion
        // reports FALSE with S_OK instead of an error. It touches no stored item, so it runs
        // before the lock is taken.
        if (FAILED(fromPropVariant(value, &theirs))) return S_OK;
        std::lock_guard lock(mutex_);
        const AttributeValue* item = store_.find(key);
        *result = item != nullptr && sameValue(*item, theirs) ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE matchType, BOOL* result) override;

    HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* value) override { return get<UINT32>(key, value); }
    HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* value) override { return get<UINT64>(key, value); }
    HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* value) override { return get<double>(key, value); }
    HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* value) override { return get<GUID>(key, value); }
    // The length leaves out the terminating zero, so a buffer for GetString must hold at least one
    // character more.
    HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* length) override {
        if (length == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        const std::u16string* text = nullptr;
        if (HRESULT hr = typed(key, &text); FAILED(hr)) return hr;
        *length = UINT32(text->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR value, UINT32 capacity, UINT32* length) override {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        const std::u16string* text = nullptr;
        if (HRESULT hr = typed(key, &text); FAILED(hr)) return hr;
        // The length goes out before the capacity check, so a caller with too small a buffer still
        // learns what it needs. Capacity counts the terminator: "abc" reports 3 but needs 4, and a
        // capacity of 3 fails with the buffer untouched.
        if (length != nullptr) *length = UINT32(text->size());
        if (capacity < text->size() + 1) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        text->copy(value, text->size());
        value[text->size()] = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
        if (value == nullptr) return E_POINTER;
        *value = nullptr;
        std::lock_guard lock(mutex_);
        const std::u16string* text = nullptr;
        if (HRESULT hr = typed(key, &text); FAILED(hr)) return hr;
        *value = copyToTaskMemory(*text);
        if (*value == nullptr) return E_OUTOFMEMORY;
        if (length != nullptr) *length = UINT32(text->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* size) override {
        if (size == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        const std::vector<UINT8>* blob = nullptr;
        if (HRESULT hr = typed(key, &blob); FAILED(hr)) return hr;
        *size = UINT32(blob->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buffer, UINT32 capacity, UINT32* size) override {
        if (buffer == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        const std::vector<UINT8>* blob = nullptr;
        if (HRESULT hr = typed(key, &blob); FAILED(hr)) return hr;
        if (size != nullptr) *size = UINT32(blob->size());
        if (capacity < blob->size()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!blob->empty()) std::memcpy(buffer, blob->data(), blob->size());
        return S_OK;
    }
    // The caller owns the returned block and frees it with CoTaskMemFree. Once both pointers pass
    // the null check the outputs are cleared, so a failed lookup or allocation leaves a null
    // buffer with size 0.
    HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override {
        if (buffer == nullptr || size == nullptr) return E_POINTER;
        *buffer = nullptr;
        *size = 0;
        std::lock_guard lock(mutex_);
        const std::vector<UINT8>* blob = nullptr;
        if (HRESULT hr = typed(key, &blob); FAILED(hr)) return hr;
        *buffer = static_cast<UINT8*>(CoTaskMemAlloc(blob->size()));
        if (*buffer == nullptr) return E_OUTOFMEMORY;
        if (!blob->empty()) std::memcpy(*buffer, blob->data(), blob->size());
        *size = UINT32(blob->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID riid, LPVOID* object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        std::lock_guard lock(mutex_);
        const ComPtr<IUnknown>* unknown = nullptr;
        if (HRESULT hr = typed(key, &unknown); FAILED(hr)) return hr;
        // SetUnknown accepts null, so the stored pointer may be empty; E_NOINTERFACE keeps that
        // case apart from a missing key. QueryInterface runs with mutex_ held, and the recursive
        // lock lets the object call back into this store on the same thread.
        return *unknown ? (*unknown)->QueryInterface(riid, object) : E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) override {
        AttributeValue item;
        // Converting first means that a rejected PROPVARIANT leaves the old value of the key in
        // place.
        if (HRESULT hr = fromPropVariant(value, &item); FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        store_.set(key, std::move(item));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) override {
        std::lock_guard lock(mutex_);
        // The result of erase is dropped on purpose of the contract here: deleting an absent key
        // also returns S_OK.
        store_.erase(key);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteAllItems() override {
        std::lock_guard lock(mutex_);
        store_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 value) override { return put(key, value); }
    HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 value) override { return put(key, value); }
    HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double value) override { return put(key, value); }
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID value) override { return put(key, GUID(value)); }
    HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) override {
        if (value == nullptr) return E_POINTER;
        return put(key, std::u16string(value));
    }
    HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
        // A null buffer is accepted with size 0 and stores an empty blob. The key then exists and
        // GetBlobSize reports 0, unlike a deleted key, which gives MF_E_ATTRIBUTENOTFOUND.
        if (buffer == nullptr && size != 0) return E_POINTER;
        return put(key, size == 0 ? std::vector<UINT8>() : std::vector<UINT8>(buffer, buffer + size));
    }
    HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* value) override {
        return put(key, ComPtr<IUnknown>(value, true));
    }
    // Holding the lock lets a caller walk GetCount and GetItemByIndex over one unchanging list
    // while other threads wait. Each LockStore needs one UnlockStore on the same thread, as
    // std::recursive_mutex demands.
    HRESULT STDMETHODCALLTYPE LockStore() override {
        mutex_.lock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnlockStore() override {
        mutex_.unlock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override {
        if (count == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        *count = UINT32(store_.items().size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override {
        if (key == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (index >= store_.items().size()) return E_INVALIDARG;
        const auto& item = store_.items()[index];
        *key = item.first;
        return value == nullptr ? S_OK : toPropVariant(item.second, value);
    }
    HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* destination) override {
        if (destination == nullptr) return E_POINTER;
        // The snapshot lets go of our lock before the destination is called, so two stores copied
        // into each other do not wait on each other's locks unless LockStore is held. It also lets
        // a store be copied onto itself, since the items survive DeleteAllItems. A failure midway
        // leaves the destination with the items set so far.
        std::vector<std::pair<GUID, AttributeValue>> items = snapshot();
        destination->DeleteAllItems();
        for (const auto& [key, item] : items) {
            PROPVARIANT value;
            PropVariantInit(&value);
            HRESULT hr = toPropVariant(item, &value);
            if (SUCCEEDED(hr)) hr = destination->SetItem(key, value);
            // Cleared on success and failure alike, because the converted value may own memory or
            // an interface reference.
            PropVariantClear(&value);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    // For the object's own methods.
    std::vector<std::pair<GUID, AttributeValue>> snapshot() const {
        std::lock_guard lock(mutex_);
        return store_.items();
    }
    // A missing key and a value of another type both give false and leave out as it was, so a
    // default placed there beforehand survives.
    template <class T>
    bool read(REFGUID key, T* out) const {
        std::lock_guard lock(mutex_);
        const AttributeValue* item = store_.find(key);
        if (item == nullptr || !std::holds_alternative<T>(*item)) return false;
        *out = std::get<T>(*item);
        return true;
    }

protected:
    // T selects the variant alternative, and with it the getter that can read the item later. A
    // new value may have another type than the one it replaces.
    template <class T>
    HRESULT put(REFGUID key, T value) {
        std::lock_guard lock(mutex_);
        store_.set(key, AttributeValue(std::move(value)));
        return S_OK;
    }

private:
    // The caller must hold mutex_ for as long as it uses the pointer, which aims into the store.
    // Types must match exactly: a UINT32 of 5 read through GetUINT64 gives MF_E_INVALIDTYPE, not
    // 5.
    template <class T>
    HRESULT typed(REFGUID key, const T** out) const {
        const AttributeValue* item = store_.find(key);
        if (item == nullptr) return MF_E_ATTRIBUTENOTFOUND;
        if (!std::holds_alternative<T>(*item)) return MF_E_INVALIDTYPE;
        *out = &std::get<T>(*item);
        return S_OK;
    }
    template <class T>
    HRESULT get(REFGUID key, T* value) {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        const T* item = nullptr;
        if (HRESULT hr = typed(key, &item); FAILED(hr)) return hr;
        *value = *item;
        return S_OK;
    }

    // Recursive so that a thread inside LockStore can still call the other methods; mutable so
    // that the const methods snapshot and read can lock it.
    mutable std::recursive_mutex mutex_;
    AttributeStore store_;
};

// Whether every item of `subset` is in `superset` with the same value.
bool itemsContained(const std::vector<std::pair<GUID, AttributeValue>>& subset,
                    const std::vector<std::pair<GUID, AttributeValue>>& superset);
std::vector<std::pair<GUID, AttributeValue>> itemsOf(IMFAttributes* attributes);

template <class Base>
HRESULT STDMETHODCALLTYPE AttributesImpl<Base>::Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE matchType,
                                                        BOOL* result) {
    if (theirs == nullptr || result == nullptr) return E_POINTER;
    // Our lock is released again before the other store is read, so the two lists may stem from
    // slightly different moments. A caller that needs a stable answer must keep both stores from
    // changing.
    const auto ours = snapshot();
    const auto other = itemsOf(theirs);
    bool match = false;
    switch (matchType) {
        case MF_ATTRIBUTES_MATCH_OUR_ITEMS: match = itemsContained(ours, other); break;
        case MF_ATTRIBUTES_MATCH_THEIR_ITEMS: match = itemsContained(other, ours); break;
        case MF_ATTRIBUTES_MATCH_ALL_ITEMS:
            // With unique keys, equal sizes and containment one way already imply equality, so the
            // reverse check is not needed.
            match = ours.size() == other.size() && itemsContained(ours, other);
            break;
        case MF_ATTRIBUTES_MATCH_INTERSECTION: {
            // Keys found on one side only are ignored, so stores with no common key match. {A=1,
            // B=2} matches {B=2, C=3}, but not {B=4, C=3}.
            match = true;
            for (const auto& [key, value] : ours)
                for (const auto& [theirKey, theirValue] : other)
                    if (key == theirKey && !sameValue(value, theirValue)) match = false;
            break;
        }
        case MF_ATTRIBUTES_MATCH_SMALLER:
            // With 2 items here and 5 there, our 2 are looked up in theirs; with 5 and 2 the roles
            // swap. On a tie ours are looked up.
            match = ours.size() <= other.size() ? itemsContained(ours, other) : itemsContained(other, ours);
            break;
        default: return E_INVALIDARG;
    }
    *result = match ? TRUE : FALSE;
    return S_OK;
}

}  // namespace platform::mf::detail
