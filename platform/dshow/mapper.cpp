// CLSID_FilterMapper2 (and CLSID_FilterMapper, the same object): writes and removes the category
// entries described in category.h. An entry is written whole or not at all: when a step fails,
// whatever this call created is removed again.
//
// FilterData layout (little-endian):
//   "VYXF", u32 layout version (1), u32 REGFILTER2 version, u32 merit, u32 pin count, then per pin:
//   u32 REG_PINFLAG_* flags, u32 instances, string name, GUID connects-to filter,
//   string connects-to pin, u32 type count, {GUID major, GUID minor} per type,
//   u32 medium count, {GUID, u32, u32} per medium, GUID pin category
//   where a string is a u32 count of UTF-16 units followed by the units, and absent GUIDs are GUID_NULL.
#include "platform/com/winreg.h"
#include "platform/dshow/category.h"

#include <mutex>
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
using platform::dshow::detail::wideString;

// Where filters registered without a category go.
constexpr CLSID kLegacyFilterCategory = {0x083863F1, 0x70DE, 0x11D0, {0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

// Numbers the byte layout itself and is separate from REGFILTER2's dwVersion, which is written
// right after it.
constexpr uint32_t kLayoutVersion = 1;

// Serialises one process's registry changes; other processes see each key appear and go at once.
std::mutex& mapperMutex() {
    // A function-local static is built on first use, even when two threads arrive together, so it
    // is ready whenever a mapper method runs.
    static std::mutex mutex;
    return mutex;
}

// Builds the FilterData block by appending to out. Integers and GUIDs go in as they lie in memory,
// which on Windows is the little-endian order of the layout. Nothing is aligned or padded, so a
// reader has to walk the fields in exactly the order they were written.
class Writer {
public:
    void u32(uint32_t value) { bytes(&value, sizeof value); }
    void guid(const GUID* value) { bytes(value != nullptr ? value : &GUID_NULL, sizeof(GUID)); }
    // Writes the count first and no terminator: "In" takes 8 bytes, a count of 2 and two units.
    // Null is written like an empty string, as a count of 0 alone.
    void text(const WCHAR* value) {
        const std::u16string s = wideString(value);
        u32(uint32_t(s.size()));
        bytes(s.data(), s.size() * sizeof(char16_t));
    }
    void bytes(const void* data, size_t size) {
        const auto* at = static_cast<const BYTE*>(data);
        out.insert(out.end(), at, at + size);
    }
    std::vector<BYTE> out;
};

// Writes the count and then 32 bytes per type, so two types take 4 + 2 * 32 = 68 bytes. The array
// pointer may be null only for a count of 0; a null GUID pointer inside an element is fine and
// comes out as GUID_NULL.
HRESULT encodeTypes(Writer& writer, UINT count, const REGPINTYPES* types) {
    if (count != 0 && types == nullptr) return E_POINTER;
    writer.u32(count);
    for (UINT i = 0; i < count; ++i) {
        writer.guid(types[i].clsMajorType);
        writer.guid(types[i].clsMinorType);
    }
    return S_OK;
}

// Both REGFILTER2 versions end up in one per-pin layout, with neutral values where a version lacks
// a field, so a reader need not branch on the version. The fixed head is 20 bytes including the
// pin count. A version 1 pin named "In" with one media type and no connection hints adds 92 more.
HRESULT encodeFilterData(const REGFILTER2& data, std::vector<BYTE>& out) {
    Writer writer;
    writer.bytes("VYXF", 4);
    writer.u32(kLayoutVersion);
    writer.u32(data.dwVersion);
    writer.u32(data.dwMerit);
    // The version decides which member of the union in REGFILTER2 is valid, so the pin fields may
    // be read only after this test.
    if (data.dwVersion == 1) {
        if (data.cPins != 0 && data.rgPins == nullptr) return E_POINTER;
        writer.u32(data.cPins);
        for (ULONG i = 0; i < data.cPins; ++i) {
            const REGFILTERPINS& pin = data.rgPins[i];
            // Version 1 describes a pin with separate BOOLs, where every nonzero value counts as
            // true; they are folded into the flag bits that version 2 supplies directly.
            uint32_t flags = 0;
            if (pin.bZero) flags |= REG_PINFLAG_B_ZERO;
            if (pin.bRendered) flags |= REG_PINFLAG_B_RENDERER;
            if (pin.bMany) flags |= REG_PINFLAG_B_MANY;
            if (pin.bOutput) flags |= REG_PINFLAG_B_OUTPUT;
            writer.u32(flags);
            // Version 1 has no instance count. The medium count and pin category after the types
            // are filled with zero and GUID_NULL for the same reason.
            writer.u32(0);
            writer.text(pin.strName);
            writer.guid(pin.clsConnectsToFilter);
            writer.text(pin.strConnectsToPin);
            const HRESULT hr = encodeTypes(writer, pin.nMediaTypes, pin.lpMediaType);
            if (FAILED(hr)) return hr;
            writer.u32(0);
            writer.guid(nullptr);
        }
    } else if (data.dwVersion == 2) {
        if (data.cPins2 != 0 && data.rgPins2 == nullptr) return E_POINTER;
        writer.u32(data.cPins2);
        for (ULONG i = 0; i < data.cPins2; ++i) {
            const REGFILTERPINS2& pin = data.rgPins2[i];
            writer.u32(pin.dwFlags);
            writer.u32(pin.cInstances);
            // Version 2 pins carry no name and no connects-to filter or pin, but the three fields
            // must still be written or everything after them would shift.
            writer.text(nullptr);
            writer.guid(nullptr);
            writer.text(nullptr);
            const HRESULT hr = encodeTypes(writer, pin.nMediaTypes, pin.lpMediaType);
            if (FAILED(hr)) return hr;
            if (pin.nMediums != 0 && pin.lpMedium == nullptr) return E_POINTER;
            writer.u32(pin.nMediums);
            for (UINT m = 0; m < pin.nMediums; ++m) {
                writer.guid(&pin.lpMedium[m].clsMedium);
                writer.u32(pin.lpMedium[m].dw1);
                writer.u32(pin.lpMedium[m].dw2);
            }
            writer.guid(pin.clsPinCategory);
        }
    } else {
        return E_INVALIDARG;
    }
    // Reached only when every pin was encoded; an earlier error return leaves out as the caller
    // passed it.
    out = std::move(writer.out);
    return S_OK;
}

// One registry value ready for RegSetValueExW. The name is only pointed to, so it must outlive the
// Value; the callers here pass literals.
struct Value {
    const WCHAR* name;
    DWORD type;
    std::vector<BYTE> data;
};

// REG_SZ data includes its terminator, hence size() + 1: "In" is stored as 3 units, 6 bytes.
Value stringValue(const WCHAR* name, const std::u16string& text) {
    Value value{name, REG_SZ, {}};
    const auto* at = reinterpret_cast<const BYTE*>(text.c_str());
    value.data.assign(at, at + (text.size() + 1) * sizeof(char16_t));
    return value;
}

// The name has to be exactly one key component. A backslash would reach into a deeper key, an
// empty name would not designate an entry below Instance, and 255 characters is the registry's
// limit for a key name.
bool validInstanceName(const std::u16string& name) {
    return !name.empty() && name.size() <= 255 && name.find(u'\\') == std::u16string::npos;
}

// Writes HKCR\CLSID\{category}\Instance\<instance> with the given values. On failure nothing that
// this call created remains, and an entry it was overwriting is removed rather than left mixed.
HRESULT writeEntry(REFCLSID category, const std::u16string& instance, const std::vector<Value>& values) {
    // The path is kept both as single components, for creating level by level, and as cumulative
    // paths from HKEY_CLASSES_ROOT, for deleting. paths[2], for example, is
    // CLSID\{category}\Instance.
    const std::u16string parts[] = {u"CLSID", guidString(category), u"Instance", instance};
    std::u16string paths[4];
    for (int i = 0; i < 4; ++i) paths[i] = i == 0 ? parts[0] : paths[i - 1] + u"\\" + parts[i];

    // Index of the topmost level that this call created, or -1 if all of them existed. Deleting
    // that level's tree undoes the whole call: 3 removes just the new entry, while 1 removes a
    // category key that was new together with everything below it.
    int firstCreated = -1;
    HKEY key = HKEY_CLASSES_ROOT;
    LSTATUS status = ERROR_SUCCESS;
    for (int i = 0; i < 4 && status == ERROR_SUCCESS; ++i) {
        HKEY child = nullptr;
        DWORD disposition = 0;
        // Each level is created on its own because the disposition describes only the last key of
        // a path; a single call with the full path would not tell where the new part begins.
        status = RegCreateKeyExW(key, parts[i].c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                 &child, &disposition);
        // The parent is closed whether or not the child could be made, so at most one opened key
        // is held after each round. The predefined root is not ours to close.
        if (key != HKEY_CLASSES_ROOT) RegCloseKey(key);
        key = status == ERROR_SUCCESS ? child : nullptr;
        if (status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY && firstCreated < 0) firstCreated = i;
    }
    // Separates a failure while opening keys, when an existing entry is still untouched, from one
    // while setting values, when it may already be half overwritten.
    bool keysDone = status == ERROR_SUCCESS;
    if (keysDone) {
        for (const Value& value : values) {
            // Replaces values of the same name and leaves others in an existing entry alone.
            status = RegSetValueExW(key, value.name, 0, value.type, value.data.data(), DWORD(value.data.size()));
            if (status != ERROR_SUCCESS) break;
        }
        RegCloseKey(key);
    }
    // With nothing created and keysDone false there is nothing to undo. The results of the
    // deletions are not looked at, so the caller gets the error that stopped the write.
    if (status != ERROR_SUCCESS) {
        if (firstCreated >= 0)
            RegDeleteTreeW(HKEY_CLASSES_ROOT, paths[firstCreated].c_str());
        else if (keysDone)
            RegDeleteTreeW(HKEY_CLASSES_ROOT, paths[3].c_str());
        return registryResult(status);
    }
    return S_OK;
}

// Keeps no state of its own: the registry holds everything, so separate mapper objects see each
// other's entries. Methods that change the registry take mapperMutex() and prepare or check their
// arguments as far as possible beforehand.
class FilterMapper final : public ComObject<FilterMapper, Iface<IFilterMapper2, IID_IFilterMapper2>,
                                            Iface<IFilterMapper, IID_IFilterMapper>> {
public:
    // IFilterMapper2
    HRESULT STDMETHODCALLTYPE CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override {
        if (description == nullptr) return E_POINTER;
        std::vector<Value> values;
        values.push_back(stringValue(u"FriendlyName", wideString(description)));
        values.push_back(stringValue(u"CLSID", guidString(category)));
        Value meritValue{u"Merit", REG_DWORD, {}};
        // REG_DWORD data is the plain four bytes of the number, in memory order.
        const auto* at = reinterpret_cast<const BYTE*>(&merit);
        meritValue.data.assign(at, at + sizeof merit);
        values.push_back(std::move(meritValue));
        std::lock_guard<std::mutex> lock(mapperMutex());
        // A category is stored as an entry too, under CLSID_ActiveMovieCategories and named after
        // its own GUID. Creating it a second time therefore overwrites the description and merit.
        return writeEntry(CLSID_ActiveMovieCategories, guidString(category), values);
    }

    HRESULT STDMETHODCALLTYPE UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) override {
        const CLSID& where = category != nullptr ? *category : kLegacyFilterCategory;
        const std::u16string path = categoryInstancePath(where);
        // Held from the reading of the category through the last deletion, so no registration from
        // this process can slip in between.
        std::lock_guard<std::mutex> lock(mapperMutex());
        if (instance != nullptr) {
            const std::u16string name = wideString(instance);
            if (!validInstanceName(name)) return E_INVALIDARG;
            // With an instance name given, that entry goes whatever CLSID it holds; the filter
            // argument is not compared.
            return registryResult(RegDeleteTreeW(HKEY_CLASSES_ROOT, (path + u"\\" + name).c_str()));
        }
        // Without an instance name: the entry named after the CLSID and every entry of this filter.
        std::vector<CategoryEntry> entries;
        HRESULT hr = platform::dshow::detail::readCategory(where, entries);
        if (FAILED(hr)) return hr;
        std::vector<std::u16string> doomed;
        const std::u16string clsidName = guidString(filter);
        for (const CategoryEntry& entry : entries)
            if (entry.clsid == filter) doomed.push_back(entry.instance);
        // An entry named after the CLSID may exist without having been matched through its CLSID
        // value above, so its key is probed directly. The handle serves only to prove existence.
        HKEY existing = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (path + u"\\" + clsidName).c_str(), 0, KEY_READ, &existing) ==
            ERROR_SUCCESS) {
            RegCloseKey(existing);
            bool listed = false;
            // Names are compared as GUIDs, not as text, because registry keys ignore case: an
            // instance "{e436...}" and clsidName "{E436...}" are the same key and should be listed
            // once.
            for (const std::u16string& name : doomed) {
                CLSID named;
                if (SUCCEEDED(CLSIDFromString(name.c_str(), &named)) && named == filter) listed = true;
            }
            if (!listed) doomed.push_back(clsidName);
        }
        if (doomed.empty()) return registryResult(ERROR_FILE_NOT_FOUND);
        hr = S_OK;
        for (const std::u16string& name : doomed) {
            const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, (path + u"\\" + name).c_str());
            // One entry that cannot be deleted does not stop the others, and the first such error
            // is what the caller gets. A key that is already gone counts as removed.
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr)) hr = registryResult(status);
        }
        return hr;
    }

    HRESULT STDMETHODCALLTYPE RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID* category,
                                             LPCOLESTR instance, const REGFILTER2* data) override {
        if (name == nullptr || data == nullptr) return E_POINTER;
        // A caller that passes moniker must therefore set *moniker to null beforehand; leftover
        // contents would be taken for a given moniker.
        if (moniker != nullptr && *moniker != nullptr) return E_NOTIMPL;  // writing at a given moniker
        const CLSID& where = category != nullptr ? *category : kLegacyFilterCategory;
        const std::u16string instanceName = instance != nullptr ? wideString(instance) : guidString(filter);
        if (!validInstanceName(instanceName)) return E_INVALIDARG;

        std::vector<Value> values;
        values.push_back(stringValue(u"FriendlyName", wideString(name)));
        values.push_back(stringValue(u"CLSID", guidString(filter)));
        Value filterData{u"FilterData", REG_BINARY, {}};
        // Encoding comes before any registry access, so malformed filter data is refused without
        // touching an existing entry.
        HRESULT hr = encodeFilterData(*data, filterData.data);
        if (FAILED(hr)) return hr;
        values.push_back(std::move(filterData));
        {
            std::lock_guard<std::mutex> lock(mapperMutex());
            hr = writeEntry(where, instanceName, values);
        }
        // The moniker is optional and is made only after the entry is written and the mutex
        // released. If making it fails, the caller gets that error while the registration stays.
        if (FAILED(hr) || moniker == nullptr) return hr;
        return platform::dshow::detail::createDeviceMoniker(where, CategoryEntry{instanceName, filter}, moniker);
    }

    HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumMoniker** monikers, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*,
                                                  const REGPINMEDIUM*, const CLSID*, BOOL, BOOL, DWORD, const GUID*,
                                                  const REGPINMEDIUM*, const CLSID*) override {
        // The out pointer is cleared even though the call is refused, so a caller that releases it
        // regardless does not use an uninitialised value.
        if (monikers != nullptr) *monikers = nullptr;
        return E_NOTIMPL;
    }

    // IFilterMapper: present so that older registration code can create the mapper; the
    // category-based interface above is the one that registers.
    HRESULT STDMETHODCALLTYPE RegisterFilter(CLSID, LPCWSTR, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterFilterInstance(CLSID, LPCWSTR, CLSID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterPin(CLSID, LPCWSTR, BOOL, BOOL, BOOL, BOOL, CLSID, LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterPinType(CLSID, LPCWSTR, CLSID, CLSID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterFilter(CLSID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterFilterInstance(CLSID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterPin(CLSID, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumRegFilters** filters, DWORD, BOOL, CLSID, CLSID, BOOL, BOOL,
                                                  CLSID, CLSID) override {
        if (filters != nullptr) *filters = nullptr;
        return E_NOTIMPL;
    }
};

// Both class ids are bound to the same implementation, so a caller can query for either mapper
// interface whichever id it used.
const platform::com::BuiltinClass filterMapper2Class(CLSID_FilterMapper2, platform::com::createInstance<FilterMapper>);
const platform::com::BuiltinClass filterMapperClass(CLSID_FilterMapper, platform::com::createInstance<FilterMapper>);

}  // namespace
