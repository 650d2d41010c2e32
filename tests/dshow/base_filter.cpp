// A filter module on the base classes: its class table, DLL entry and server registration are
// what a camera library has, its filter is an empty source.
#include "platform/dshow/baseclasses/streams.h"
#include "tests/dshow/base_filter.h"

#include <new>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const WCHAR kName[] = WTEXT("Base classes test filter");

class EmptySource : public CSource {
public:
    EmptySource(LPUNKNOWN outer, HRESULT* status) : CSource(kName, outer, basefilter::CLSID_BaseFilter, status) {}
};

CUnknown* createFilter(LPUNKNOWN outer, HRESULT* status) {
    auto* filter = new (std::nothrow) EmptySource(outer, status);
    if (!filter) *status = E_OUTOFMEMORY;
    return filter;
}

}  // namespace

CFactoryTemplate g_Templates[] = {{kName, &basefilter::CLSID_BaseFilter, createFilter, nullptr, nullptr}};
int g_cTemplates = 1;

EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return DllEntryPoint(instance, reason, reserved);
}

EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
