// A program that uses the base classes' test filter: creates it through COM from the registration
// in the store and prints "created" with the class it reports, or "failed 0x...".
#include "platform/dshow/dshow.h"
#include "tests/dshow/base_filter.h"

#include <cstdio>

int main() {
    if (FAILED(CoInitialize(nullptr))) return 1;
    IBaseFilter* filter = nullptr;
    const HRESULT hr = CoCreateInstance(basefilter::CLSID_BaseFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void**>(&filter));
    if (FAILED(hr)) {
        std::printf("failed 0x%08X\n", unsigned(hr));
    } else {
        CLSID clsid = GUID_NULL;
        filter->GetClassID(&clsid);
        std::printf("created%s\n", IsEqualCLSID(clsid, basefilter::CLSID_BaseFilter) ? "" : " another class");
        filter->Release();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    return 0;
}
