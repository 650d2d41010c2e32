// Device categories in the registry store, shared by the filter mapper and the system device
// enumerator. One entry per registered filter:
//
//   HKEY_CLASSES_ROOT\CLSID\{category}\Instance\<instance name>
//       FriendlyName  REG_SZ      the filter's name
//       CLSID         REG_SZ      the filter's CLSID, braced
//       FilterData    REG_BINARY  the registration data (merit, pins, media types), see mapper.cpp
//
// The instance name is the one given at registration, or the braced filter CLSID without one.
#pragma once

#include "platform/dshow/internal.h"

#include <string>
#include <vector>

namespace platform::dshow::detail {

// "CLSID\{category}\Instance"
std::u16string categoryInstancePath(REFCLSID category);

struct CategoryEntry {
    std::u16string instance;  // key name under Instance
    CLSID clsid;
};

// The entries of a category that name a filter CLSID, in the store's order. A missing category
// gives an empty list and S_OK; other registry errors come back as HRESULTs.
HRESULT readCategory(REFCLSID category, std::vector<CategoryEntry>& entries);

// A device moniker for one entry (devenum.cpp).
HRESULT createDeviceMoniker(REFCLSID category, const CategoryEntry& entry, IMoniker** moniker);

// Registry results as HRESULTs.
inline HRESULT registryResult(LSTATUS status) { return HRESULT_FROM_WIN32(uint32_t(status)); }

}  // namespace platform::dshow::detail
