// CLSID_SystemDeviceEnum: lists a category's entries (category.h) as device monikers. A moniker
// binds to its filter through CoCreateInstance of the entry's CLSID and to a property bag that
// reads the entry's values from the store when asked.
#include "platform/com/winreg.h"
#include "platform/dshow/category.h"

#include <new>
#include <string>
#include <vector>

namespace {

using platform::com::ComObject;
using platform::com::Iface;
using platform::dshow::detail::categoryInstancePath;
using platform::dshow::detail::CategoryEntry;
using platform::dshow::detail::ComPtr;
using platform::dshow::detail::guidString;
using platform::dshow::detail::registryResult;
using platform::dshow::detail::taskString;
using platform::dshow::detail::wideString;

using MonikerEnum = platform::dshow::detail::SnapshotEnum<IEnumMoniker, IMoniker, IID_IEnumMoniker>;

// Reads REG_SZ values as VT_BSTR and REG_DWORD values as VT_I4.
class PropertyBag final : public ComObject<PropertyBag, Iface<IPropertyBag, IID_IPropertyBag>> {
public:
    explicit PropertyBag(std::u16string path) : path_(std::move(path)) {}

    // Each call opens the key, reads and closes it again, so a value changed in the store shows up
    // in the next Read. The first query asks only for type and size, the second fetches the bytes.
    // If the value has grown in between, the second query fails and its error is returned.
    HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (name == nullptr || value == nullptr) return E_POINTER;
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, path_.c_str(), 0, KEY_READ, &key);
        if (status != ERROR_SUCCESS) return registryResult(status);
        DWORD type = 0;
        DWORD size = 0;
        status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
        // The spare WCHAR keeps data() non-null for a value of zero bytes. With a null pointer the
        // second query would only ask for the size again.
        std::vector<BYTE> data(size + sizeof(WCHAR), 0);
        if (status == ERROR_SUCCESS) status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return registryResult(status);

        // Taken before the result overwrites vt. VT_EMPTY accepts whichever type the value has;
        // any other request must match exactly, as nothing is converted.
        const VARTYPE wanted = value->vt;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            if (wanted != VT_EMPTY && wanted != VT_BSTR) return DISP_E_TYPEMISMATCH;
            // Stored strings may or may not carry their terminator, so trailing zeros are cut and
            // the length is passed on explicitly. "Cam" stored with two zeros is 10 bytes: 5
            // units, cut to 3. A REG_EXPAND_SZ value comes back with its %NAME% parts unexpanded.
            size_t units = size / sizeof(WCHAR);
            const auto* text = reinterpret_cast<const WCHAR*>(data.data());
            while (units > 0 && text[units - 1] == 0) --units;
            BSTR bstr = SysAllocStringLen(text, UINT(units));
            if (bstr == nullptr) return E_OUTOFMEMORY;
            // vt on entry only names the wanted type; whatever else is there is not ours to free.
            value->vt = VT_BSTR;
            // The caller owns the string and frees it, usually through VariantClear.
            value->bstrVal = bstr;
            return S_OK;
        }
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            if (wanted != VT_EMPTY && wanted != VT_I4) return DISP_E_TYPEMISMATCH;
            LONG number = 0;
            // Copies the bit pattern, so a stored 0xFFFFFFFF reads as -1 in the signed lVal.
            std::memcpy(&number, data.data(), sizeof number);
            value->vt = VT_I4;
            value->lVal = number;
            return S_OK;
        }
        // REG_BINARY values such as FilterData end here, as does a REG_DWORD whose data is not
        // four bytes long.
        return DISP_E_TYPEMISMATCH;
    }
    HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

private:
    // Relative to HKEY_CLASSES_ROOT. No key stays open between reads, so a bag can outlive its
    // registry entry; Read then returns the error of the failed open.
    const std::u16string path_;
};

// Holds its own copies of the category and the entry, so it does not depend on the list it was
// made from. Creating one or binding it to storage reads nothing from the registry; only the bag's
// Read does.
class DeviceMoniker final
    : public ComObject<DeviceMoniker, Iface<IMoniker, IID_IMoniker>, Iface<IPersistStream, IID_IPersistStream>,
                       Iface<IPersist, IID_IPersist>> {
public:
    DeviceMoniker(REFCLSID category, CategoryEntry entry) : category_(category), entry_(std::move(entry)) {}

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) override {
        if (classId == nullptr) return E_POINTER;
        *classId = CLSID_CDeviceMoniker;
        return S_OK;
    }
    // S_FALSE means unchanged since the last save. Both members are const, so that cannot change.
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // The bind context and the moniker to the left play no part. The class is looked up at
        // this moment, so a moniker can exist for a filter that fails to load; that error goes to
        // the caller unchanged.
        return CoCreateInstance(entry_.clsid, nullptr, CLSCTX_INPROC_SERVER, riid, object);
    }
    HRESULT STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Checked before the allocation, so a refused interface leaves nothing to release and
        // *object stays null.
        if (riid != IID_IPropertyBag && riid != IID_IUnknown) return E_NOINTERFACE;
        auto* bag = new (std::nothrow) PropertyBag(categoryInstancePath(category_) + u"\\" + entry_.instance);
        if (bag == nullptr) return E_OUTOFMEMORY;
        *object = static_cast<IPropertyBag*>(bag);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsEqual(IMoniker*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Hash(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    // "@device:sw:{category}\<instance>", the form software filters in a category have.
    HRESULT STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
        if (name == nullptr) return E_POINTER;
        *name = taskString(u"@device:sw:" + guidString(category_) + u"\\" + entry_.instance);
        return *name != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

private:
    const CLSID category_;
    const CategoryEntry entry_;
};

class SystemDeviceEnum final : public ComObject<SystemDeviceEnum, Iface<ICreateDevEnum, IID_ICreateDevEnum>> {
public:
    // Builds the complete list of monikers before returning. The enumerator therefore does not
    // follow entries added or removed later, although property values are still read live through
    // each bag. The flags argument is ignored.
    HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** monikers, DWORD) override {
        if (monikers == nullptr) return E_POINTER;
        *monikers = nullptr;
        std::vector<CategoryEntry> entries;
        HRESULT hr = platform::dshow::detail::readCategory(category, entries);
        if (FAILED(hr)) return hr;
        // Covers a category that is missing as well as one without usable entries. S_FALSE passes
        // SUCCEEDED while *monikers is null, so callers must compare with S_OK before using the
        // pointer.
        if (entries.empty()) return S_FALSE;
        MonikerEnum::Items items;
        for (const CategoryEntry& entry : entries) {
            ComPtr<IMoniker> moniker;
            hr = platform::dshow::detail::createDeviceMoniker(category, entry, moniker.put());
            // One failure fails the whole call: the monikers collected so far are released with
            // items, and *monikers is still null.
            if (FAILED(hr)) return hr;
            items.push_back(std::move(moniker));
        }
        return MonikerEnum::create(std::move(items), monikers);
    }
};

// Constructed during static initialisation, which ties the CLSID to its factory function; nothing
// else here refers to it by name.
const platform::com::BuiltinClass systemDeviceEnumClass(CLSID_SystemDeviceEnum,
                                                        platform::com::createInstance<SystemDeviceEnum>);

}  // namespace

namespace platform::dshow::detail {

// The moniker copies the entry, so the caller's entry need only live for the duration of the call.
HRESULT createDeviceMoniker(REFCLSID category, const CategoryEntry& entry, IMoniker** moniker) {
    if (moniker == nullptr) return E_POINTER;
    *moniker = new (std::nothrow) DeviceMoniker(category, entry);
    return *moniker != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::dshow::detail
