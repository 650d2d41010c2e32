// Registers (or with /u unregisters) an in-process COM server: loads the library and calls its
// DllRegisterServer or DllUnregisterServer.
//
//   regsvr [/u] <library>
//
// Exit status: 0 success, 1 bad arguments, 3 library not loadable, 4 entry point missing,
// 5 the entry point failed (its HRESULT is printed).
#include "platform/com/objbase.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using RegistrationFn = HRESULT(STDAPICALLTYPE*)();

void usage() { std::fprintf(stderr, "usage: regsvr [/u] <library>\n"); }

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "/U") == 0) {
            unregister = true;
        } else if (library == nullptr) {
            library = argv[i];
        } else {
            usage();
            return 1;
        }
    }
    if (library == nullptr) {
        usage();
        return 1;
    }

    // Servers expect a COM-initialised caller, as the Windows tool provides.
    const HRESULT init = CoInitialize(nullptr);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "regsvr: cannot load %s: %s\n", library, dlerror());
        if (SUCCEEDED(init)) CoUninitialize();
        return 3;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto function = reinterpret_cast<RegistrationFn>(dlsym(handle, entry));
    int status = 0;
    if (function == nullptr) {
        std::fprintf(stderr, "regsvr: %s has no %s\n", library, entry);
        status = 4;
    } else {
        const HRESULT hr = function();
        if (FAILED(hr)) {
            std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", entry, library, static_cast<unsigned>(hr));
            status = 5;
        } else {
            std::printf("%s in %s succeeded.\n", entry, library);
        }
    }
    dlclose(handle);
    if (SUCCEEDED(init)) CoUninitialize();
    return status;
}
