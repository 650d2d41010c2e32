#include "capture/camera_enumeration.h"

#include <cstddef>
#include <cstdio>
#include <unordered_set>
#include <utility>

namespace {

WString ascii_to_wide(const char* text) {
    WString out;
    // Going through unsigned char keeps a byte above 127 from being sign-extended into a different
    // wide character.
    for (; *text != 0; ++text) out += WCHAR(static_cast<unsigned char>(*text));
    return out;
}

// "%ux%u@%ufps-%s"
WString format_key(const CameraFormat& format) {
    // Three 10-digit numbers, six fixed characters and the terminator need 37 bytes, so 48 cannot
    // truncate.
    char numbers[48];
    std::snprintf(numbers, sizeof(numbers), "%ux%u@%ufps-", format.width, format.height, format.fps);
    return ascii_to_wide(numbers) + format.subtype_name;
}

// Copies the string and frees the allocation that GetAllocatedString made. A missing attribute
// gives an empty string; CoTaskMemFree accepts the null pointer left in that case.
WString take_allocated_string(IMFAttributes* attributes, REFGUID key) {
    WString out;
    LPWSTR text = nullptr;
    UINT32 length = 0;
    if (SUCCEEDED(attributes->GetAllocatedString(key, &text, &length)) && text != nullptr) out.assign(text, length);
    CoTaskMemFree(text);
    return out;
}

// Calls `visit` with each video capture device's activation object, in the order Media Foundation
// lists them, and releases it afterwards. False when the devices cannot be enumerated.
template <typename Visit>
bool for_each_video_device(Visit visit) {
    IMFAttributes* attributes = nullptr;
    if (FAILED(MFCreateAttributes(&attributes, 1)) || attributes == nullptr) return false;
    IMFActivate** devices = nullptr;
    UINT32 count = 0;
    const bool listed = SUCCEEDED(attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                                                      MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)) &&
                        SUCCEEDED(MFEnumDeviceSources(attributes, &devices, &count));
    attributes->Release();
    if (!listed) return false;
    for (UINT32 i = 0; i < count; ++i) {
        visit(devices[i]);
        devices[i]->Release();
    }
    CoTaskMemFree(devices);
    return true;
}

// A type without frame size, rate or subtype reports 0 and GUID_NULL with an empty name for what
// it lacks, never the values of the type read before it.
CameraFormat describe_type(IMFMediaType* type) {
    CameraFormat format;
    UINT64 size = 0;
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
        format.width = uint32_t(size >> 32);
        format.height = uint32_t(size);
    }
    UINT64 rate = 0;
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &rate))) {
        const uint32_t numerator = uint32_t(rate >> 32);
        const uint32_t denominator = uint32_t(rate);
        // Integer division: 30000/1001 becomes 29. A zero denominator gives 0 instead of a
        // division fault.
        format.fps = denominator == 0 ? 0 : numerator / denominator;
    }
    GUID subtype = GUID_NULL;
    if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) {
        format.subtype = subtype;
        format.subtype_name = camera_subtype_name(subtype);
    }
    return format;
}

// Opens the device to ask for its types. Each failure returns with info.formats untouched, so the
// caller still lists the device.
void read_native_formats(IMFActivate* device, CameraInfo& info) {
    IMFMediaSource* source = nullptr;
    if (FAILED(device->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&source))) || source == nullptr)
        return;
    IMFPresentationDescriptor* descriptor = nullptr;
    if (FAILED(source->CreatePresentationDescriptor(&descriptor)) || descriptor == nullptr) {
        source->Release();
        return;
    }
    IMFSourceReader* reader = nullptr;
    if (FAILED(MFCreateSourceReaderFromMediaSource(source, nullptr, &reader)) || reader == nullptr) {
        descriptor->Release();
        source->Release();
        return;
    }
    for (DWORD index = 0;; ++index) {
        IMFMediaType* type = nullptr;
        // The number of types is not known beforehand; the call fails for the first index past the
        // last type, which ends the loop.
        if (FAILED(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, index, &type)) || type == nullptr)
            break;
        info.formats.push_back(describe_type(type));
        type->Release();
    }
    remove_duplicate_formats(info.formats);
    reader->Release();
    descriptor->Release();
    source->Release();
}

}  // namespace

// One pass: a format whose key was seen is skipped, the others move up behind the kept ones.
void remove_duplicate_formats(std::vector<CameraFormat>& formats) {
    std::unordered_set<WString> seen;
    seen.reserve(formats.size());
    size_t kept = 0;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (!seen.insert(format_key(formats[i])).second) continue;
        if (kept != i) formats[kept] = std::move(formats[i]);
        ++kept;
    }
    formats.erase(formats.begin() + static_cast<std::ptrdiff_t>(kept), formats.end());
}

std::vector<CameraInfo> enumerate_camera_devices() {
    std::vector<CameraInfo> result;
    // A failed enumeration visits nothing: the list stays empty.
    for_each_video_device([&](IMFActivate* device) {
        CameraInfo info;
        info.name = take_allocated_string(device, MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
        info.device_id = take_allocated_string(device, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
        read_native_formats(device, info);
        result.push_back(std::move(info));
    });
    return result;
}

DeviceSearch find_device_source(const WString& link, IMFMediaSource*& source_entry) {
    bool activated = false;
    const bool listed = for_each_video_device([&](IMFActivate* device) {
        if (take_allocated_string(device, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK) != link) return;
        IMFMediaSource* source = nullptr;
        if (FAILED(device->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&source))) || source == nullptr)
            return;
        if (source_entry) source_entry->Release();
        source_entry = source;
        activated = true;
    });
    if (!listed) return DeviceSearch::enumeration_failed;
    return activated ? DeviceSearch::activated : DeviceSearch::not_found;
}
