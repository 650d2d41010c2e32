#include "capture/subtype_names.h"

#include <iterator>

namespace {

struct SubtypeName {
    const GUID& subtype;
    const WCHAR* name;
};

const SubtypeName kSubtypeNames[] = {
    {MFVideoFormat_MJPG, WTEXT("MJPEG")}, {MFVideoFormat_NV12, WTEXT("NV12")},   {MFVideoFormat_YUY2, WTEXT("YUY2")},
    {MFVideoFormat_I420, WTEXT("I420")},  {MFVideoFormat_RGB24, WTEXT("RGB24")}, {MFVideoFormat_P010, WTEXT("P10")},
};

}  // namespace

WString camera_subtype_name(REFGUID subtype) {
    for (const auto& entry : kSubtypeNames)
        if (entry.subtype == subtype) return entry.name;
    WString name;
    LPOLESTR text = nullptr;
    if (SUCCEEDED(StringFromCLSID(subtype, &text)) && text != nullptr) name = text;
    CoTaskMemFree(text);
    return name;
}

GUID camera_subtype_from_name(const WString& name) {
    for (const auto& entry : kSubtypeNames)
        if (name == entry.name) return entry.subtype;
    return MFVideoFormat_RGB24;
}
