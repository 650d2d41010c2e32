// Small helpers shared by the DirectShow system classes of the platform.
#pragma once

#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/dshow/dshow.h"

#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::dshow::detail {

using platform::com::ComPtr;
using platform::com::queryInterface;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
inline std::u16string guidString(REFGUID guid) {
    // A GUID in this form has 38 characters, so 40 leaves room for the terminator. StringFromGUID2
    // counts that terminator in its result: a full string gives 39, and length - 1 keeps it out of
    // the returned text.
    OLECHAR text[40];
    const int length = StringFromGUID2(guid, text, 40);
    return length > 0 ? std::u16string(text, size_t(length - 1)) : std::u16string();
}

// Null gives an empty string, so callers can pass optional names straight through; otherwise units
// are copied up to the terminator.
inline std::u16string wideString(LPCWSTR text) {
    std::u16string out;
    if (text != nullptr)
        for (; *text != 0; ++text) out += *text;
    return out;
}

// Copies a name into a fixed WCHAR array, truncated and always terminated.
inline void copyName(WCHAR* target, size_t capacity, std::u16string_view name) {
    // With no room even for a terminator nothing is written, which also keeps capacity - 1 below
    // from wrapping round. With capacity 4, "Sink1" becomes "Sin" plus the terminator.
    if (capacity == 0) return;
    const size_t length = name.size() < capacity - 1 ? name.size() : capacity - 1;
    for (size_t i = 0; i < length; ++i) target[i] = name[i];
    target[length] = 0;
}

// A copy in COM task memory (null when memory runs out).
inline LPWSTR taskString(std::u16string_view text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < text.size(); ++i) out[i] = text[i];
    out[text.size()] = 0;
    return out;
}

// An enumerator over a snapshot of interface pointers (IEnumPins, IEnumFilters, IEnumMoniker):
// the items are taken when the enumerator is made; clones share them and copy the position.
template <class Interface, class Item, const IID& Iid>
class SnapshotEnum final : public com::ComObject<SnapshotEnum<Interface, Item, Iid>, com::Iface<Interface, Iid>> {
public:
    using Items = std::vector<ComPtr<Item>>;

    // On success the caller owns the new enumerator's first reference, which is why no AddRef
    // appears here; on E_OUTOFMEMORY the out pointer stays null.
    static HRESULT create(Items items, Interface** out) {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        auto* enumerator = new (std::nothrow) SnapshotEnum(std::move(items), 0);
        if (enumerator == nullptr) return E_OUTOFMEMORY;
        *out = enumerator;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, Item** items, ULONG* fetched) override {
        if (items == nullptr) return E_POINTER;
        // Without fetched, a caller asking for several items could not tell how many it got, so
        // only a count of 0 or 1 may omit it.
        if (count > 1 && fetched == nullptr) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        ULONG got = 0;
        while (got < count && position_ < items_.size()) {
            items[got] = items_[position_].get();
            // The caller releases this reference; items_ keeps its own, so the item outlives
            // either side letting go.
            items[got]->AddRef();
            ++got;
            ++position_;
        }
        if (fetched != nullptr) *fetched = got;
        return got == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count is compared with what is left instead of being added first, so a huge value
        // cannot overflow. With 3 items at position 1, Skip(5) moves to 3 and returns S_FALSE.
        const size_t left = items_.size() - position_;
        if (count > left) {
            position_ = items_.size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(Interface** copy) override {
        if (copy == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        auto* clone = new (std::nothrow) SnapshotEnum(items_, position_);
        *copy = clone;
        return clone != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    SnapshotEnum(Items items, size_t position) : items_(std::move(items)), position_(position) {}

    std::mutex mutex_;
    // Not changed after construction; position_ is the part that moves, and it stays within 0 and
    // items_.size().
    Items items_;
    size_t position_;
};

}  // namespace platform::dshow::detail
