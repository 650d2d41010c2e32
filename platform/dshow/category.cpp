/*
 * Finds the filters registered in one category. The category CLSID becomes a registry path, its
 * subkeys are enumerated by index, and those holding a parsable CLSID are appended to the caller's
 * list. Opened keys sit in scope guards, so early returns and skipped entries close them too.
 */
#include "platform/dshow/category.h"

#include "platform/com/winreg.h"

namespace platform::dshow::detail {

std::u16string categoryInstancePath(REFCLSID category) { return u"CLSID\\" + guidString(category) + u"\\Instance"; }

namespace {

struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key != nullptr) RegCloseKey(key);
    }
};

bool readClsid(HKEY entry, CLSID& clsid) {
    WCHAR text[64];
    DWORD type = 0;
    // One WCHAR is held back because a stored string may lack its terminator: at most 126 bytes
    // arrive, so the index written below is at most 63, the last element.
    DWORD size = sizeof text - sizeof(WCHAR);
    if (RegQueryValueExW(entry, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    text[size / sizeof(WCHAR)] = 0;
    return SUCCEEDED(CLSIDFromString(text, &clsid));
}

}  // namespace

HRESULT readCategory(REFCLSID category, std::vector<CategoryEntry>& entries) {
    entries.clear();
    KeyCloser instances;
    const std::u16string path = categoryInstancePath(category);
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &instances.key);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return registryResult(status);
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // RegEnumKeyExW takes the capacity here and returns the length without terminator, so it
        // must be reset for each subkey.
        DWORD length = 256;
        status = RegEnumKeyExW(instances.key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return registryResult(status);
        KeyCloser entry;
        // An entry removed meanwhile, or one without a usable CLSID, is not a device.
        if (RegOpenKeyExW(instances.key, name, 0, KEY_READ, &entry.key) != ERROR_SUCCESS) continue;
        CategoryEntry found;
        if (!readClsid(entry.key, found.clsid)) continue;
        found.instance.assign(name, length);
        entries.push_back(std::move(found));
    }
    return S_OK;
}

}  // namespace platform::dshow::detail
