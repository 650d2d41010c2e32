// In-process servers: the library registered under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32
// is loaded once and asked for its class objects; CoFreeUnusedLibraries unloads the idle ones.
#include "platform/com/objbase.h"
#include "platform/com/runtime.h"
#include "platform/com/utf16.h"
#include "platform/com/winreg.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

struct LoadedServer {
    void* handle;
    GetClassObjectFn getClassObject;
    CanUnloadNowFn canUnloadNow;  // null: the library stays loaded
    unsigned busy;                // calls into DllGetClassObject in progress
};

struct ServerTable {
    std::mutex mutex;
    std::vector<LoadedServer> servers;
};

ServerTable& serverTable() {
    static ServerTable table;
    return table;
}

// The registered library path of clsid, or the failure as an HRESULT.
HRESULT registeredLibrary(REFCLSID clsid, std::string& path) {
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    std::u16string keyName = u"CLSID\\";
    keyName += text;
    keyName += u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::u16string value;
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value.resize(size / sizeof(WCHAR) + 1);
        status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
        value.resize(status == ERROR_SUCCESS ? size / sizeof(WCHAR) : 0);
    }
    RegCloseKey(key);
    while (!value.empty() && value.back() == 0) value.pop_back();
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || value.empty())
        return REGDB_E_CLASSNOTREG;
    path = platform::com::detail::toUtf8(value);
    return S_OK;
}

}  // namespace

namespace platform::com::detail {

HRESULT getInprocClassObject(REFCLSID clsid, REFIID riid, void** object) {
    std::string path;
    HRESULT hr = registeredLibrary(clsid, path);
    if (FAILED(hr)) return hr;

    // Loading runs the library's constructors, which may use COM themselves: no lock held here.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return CO_E_DLLNOTFOUND;

    ServerTable& table = serverTable();
    GetClassObjectFn getClassObject = nullptr;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        LoadedServer* server = nullptr;
        for (LoadedServer& candidate : table.servers)
            if (candidate.handle == handle) server = &candidate;
        if (server != nullptr) {
            dlclose(handle);  // the table already holds one reference to this library
        } else {
            auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
            if (get == nullptr) {
                dlclose(handle);
                return CO_E_ERRORINDLL;
            }
            auto canUnload = reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
            table.servers.push_back({handle, get, canUnload, 0});
            server = &table.servers.back();
        }
        ++server->busy;
        getClassObject = server->getClassObject;
    }

    hr = getClassObject(clsid, riid, object);
    if (FAILED(hr)) *object = nullptr;

    std::lock_guard<std::mutex> lock(table.mutex);
    for (LoadedServer& server : table.servers)
        if (server.handle == handle) --server.busy;
    return hr;
}

}  // namespace platform::com::detail

extern "C" void STDAPICALLTYPE CoFreeUnusedLibraries() {
    std::vector<void*> idle;
    {
        ServerTable& table = serverTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (size_t i = 0; i < table.servers.size();) {
            LoadedServer& server = table.servers[i];
            if (server.busy == 0 && server.canUnloadNow != nullptr && server.canUnloadNow() == S_OK) {
                idle.push_back(server.handle);
                table.servers.erase(table.servers.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    // Unloading runs the libraries' destructors, which may use COM: no lock held here. A library
    // loaded again meanwhile holds a reference of its own and stays.
    for (void* handle : idle) dlclose(handle);
}
