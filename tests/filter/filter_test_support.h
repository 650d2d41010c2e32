// Shared pieces of the camera filter tests: a COM smart pointer, a registry store of each test's
// own, a child process with a command pipe, numbered test frames, and the consumer's lookup of the
// camera in the video-input-device category.
#pragma once

#include "platform/com/com_ptr.h"
#include "platform/com/objidl.h"
#include "platform/com/winreg.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/mtype.h"
#include "tests/kernel/child_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace filtertest {

using platform::com::ComPtr;

// A string value of a key under HKEY_CLASSES_ROOT, or "<no key>" / "<no value>".
inline std::u16string readString(const std::u16string& key, const char16_t* value) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return u"<no key>";
    WCHAR data[1024] = {};
    DWORD size = sizeof(data) - sizeof(WCHAR), type = 0;
    LSTATUS status = RegQueryValueExW(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(handle);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(data) : u"<no value>";
}

// A media type owned by the test (task memory, as IAMStreamConfig hands them out).
struct OwnedType {
    AM_MEDIA_TYPE* type = nullptr;
    OwnedType() = default;
    explicit OwnedType(AM_MEDIA_TYPE* t) : type(t) {}
    OwnedType(const OwnedType&) = delete;
    OwnedType& operator=(const OwnedType&) = delete;
    ~OwnedType() { DeleteMediaType(type); }
    AM_MEDIA_TYPE** put() {
        DeleteMediaType(type);
        type = nullptr;
        return &type;
    }
    const VIDEOINFOHEADER* info() const { return reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat); }
};

inline constexpr CLSID kCameraClsid = {0x8F3D2B1C, 0x5E7A, 0x4C9D, {0xA1, 0xB2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
inline constexpr const char16_t* kFriendlyName = u"VYX HD Webcam";

inline std::u16string guidText(REFGUID guid) {
    WCHAR text[64] = {};
    StringFromGUID2(guid, text, 64);
    return text;
}

// Every test gets its own registry store: XDG_CONFIG_HOME at a fresh temporary folder.
class TempStore {
public:
    TempStore() {
        char pattern[] = "/tmp/vyx-filter-test-XXXXXX";
        if (mkdtemp(pattern)) home_ = pattern;
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    }
    ~TempStore() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::remove_all(home_, ignored);
        unsetenv("XDG_CONFIG_HOME");
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;
    const std::string& home() const { return home_; }

private:
    std::string home_;
};

// A helper program with its standard input and output connected to us; killed and reaped when
// it is still running at destruction.
class Child : public ChildProcess {
public:
    explicit Child(const std::vector<std::string>& argv) : ChildProcess(argv, true) {}
};

// Bytes of one frame in the channel.
inline size_t channelFrameBytes(int width, int height, int format) {
    return format == 1 ? size_t(width) * height * 3 / 2 : size_t(width) * height * 3;
}

// Frame number n of a test sender: a pattern that differs from frame to frame, with n itself in
// the first four bytes (little-endian), so that frames are told apart in every output layout.
inline std::vector<uint8_t> numberedFrame(int width, int height, int format, uint32_t n) {
    std::vector<uint8_t> frame(channelFrameBytes(width, height, format));
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 31 + (i / static_cast<size_t>(width)) * 7 + n * 17);
    for (int b = 0; b < 4; ++b) frame[b] = static_cast<uint8_t>(n >> (8 * b));
    return frame;
}

// The dimmed image of one frame of an output layout (0 RGB24, 1 YUY2, 2 NV12), from the rule
// itself: luma and every RGB byte to a quarter, NV12 chroma to 128, YUY2 chroma as it was.
inline std::vector<uint8_t> dimmedReference(std::vector<uint8_t> frame, int outputFormat, int width, int height) {
    const size_t luma = size_t(width) * height;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (outputFormat == 1)
            frame[i] = (i % 2 == 0) ? uint8_t(frame[i] >> 2) : frame[i];
        else if (outputFormat == 2)
            frame[i] = i < luma ? uint8_t(frame[i] >> 2) : uint8_t(128);
        else
            frame[i] = uint8_t(frame[i] >> 2);
    }
    return frame;
}

// The devices of the video-input-device category, by friendly name.
inline std::vector<std::pair<std::u16string, ComPtr<IMoniker>>> listVideoDevices() {
    std::vector<std::pair<std::u16string, ComPtr<IMoniker>>> devices;
    ComPtr<ICreateDevEnum> enumerator;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                enumerator.putVoid())))
        return devices;
    ComPtr<IEnumMoniker> monikers;
    if (enumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0) != S_OK || !monikers)
        return devices;
    for (;;) {
        ComPtr<IMoniker> moniker;
        ULONG fetched = 0;
        if (monikers->Next(1, moniker.put(), &fetched) != S_OK || fetched != 1) break;
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.putVoid())) || !bag) continue;
        VARIANT name;
        VariantInit(&name);
        if (SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR && name.bstrVal)
            devices.emplace_back(std::u16string(name.bstrVal), moniker);
        VariantClear(&name);
    }
    return devices;
}

// The camera filter of the device named `friendlyName` ("VYX HD Webcam" by default), bound
// through its moniker.
inline ComPtr<IBaseFilter> bindCamera(const std::u16string& friendlyName = kFriendlyName) {
    ComPtr<IBaseFilter> filter;
    for (auto& [name, moniker] : listVideoDevices()) {
        if (name == friendlyName) {
            moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.putVoid());
            break;
        }
    }
    return filter;
}

inline ComPtr<IPin> firstPin(IBaseFilter* filter) {
    ComPtr<IPin> pin;
    ComPtr<IEnumPins> pins;
    if (filter && SUCCEEDED(filter->EnumPins(pins.put()))) {
        ULONG fetched = 0;
        pins->Next(1, pin.put(), &fetched);
    }
    return pin;
}

// The registration program's run of a library: its exit status.
inline int runRegsvr(const std::string& regsvr, const std::string& library, bool unregister = false) {
    std::vector<std::string> argv{regsvr};
    if (unregister) argv.push_back("/u");
    argv.push_back(library);
    Child child(argv);
    return child.wait(30);
}

}  // namespace filtertest
