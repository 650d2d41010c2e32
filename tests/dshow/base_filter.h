// The filter served by libvyxdshowbasefilter.so: a source without pins, built on the base classes
// and registered by their server registration, as a camera library is.
#pragma once

#include "platform/dshow/dshow.h"

namespace basefilter {

inline constexpr CLSID CLSID_BaseFilter = {
    0x5D3A1E21, 0x7B4C, 0x4F11, {0x9E, 0x0A, 0x6C, 0x2B, 0x1D, 0x3E, 0x4F, 0x51}};

}  // namespace basefilter
