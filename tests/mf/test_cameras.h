// Declared test cameras for a test: XDG_CONFIG_HOME points at a fresh temporary folder whose
// vyx/test-cameras/ holds the camera files a test writes; Media Foundation is started for it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mf/internal.h"

using platform::mf::detail::ComPtr;

// Ties the environment variable to the object's lifetime: the constructor sets it, and the
// destructor unsets it rather than restoring an earlier value, so two of these must not overlap in
// one process. Copying is deleted because both copies would remove the same folder.
class TestCameraFolder {
public:
    TestCameraFolder() {
        // mkdtemp writes the unique name over the six X in place, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/vyx-mf-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) home_ = pattern;
        std::filesystem::create_directories(folder());
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    }
    ~TestCameraFolder() {
        unsetenv("XDG_CONFIG_HOME");
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    TestCameraFolder(const TestCameraFolder&) = delete;
    TestCameraFolder& operator=(const TestCameraFolder&) = delete;

    std::filesystem::path folder() const { return std::filesystem::path(home_) / "vyx" / "test-cameras"; }
    const std::string& home() const { return home_; }

    // Writes <stem>.json (atomically, as a reader in another process may look at any moment).
    void declare(const std::string& stem, const std::string& text) const {
        std::filesystem::create_directories(folder());
        const auto target = folder() / (stem + ".json");
        // The part file sits beside its target so that the rename stays within one file system,
        // and its name does not end in .json.
        const auto temporary = folder() / (stem + ".json.part");
        {
            // The inner block closes the stream, and so flushes it, before the rename; otherwise a
            // reader could find the final name with only part of the text.
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << text;
        }
        // Replaces an existing file of that name in one step, so declaring the same stem again
        // swaps the whole content.
        std::filesystem::rename(temporary, target);
    }
    void remove(const std::string& stem) const { std::filesystem::remove(folder() / (stem + ".json")); }

private:
    std::string home_;
};

// cameras_ is built before SetUp and destroyed after TearDown, so the variable already points at
// the folder when Media Foundation starts, and the folder outlives MFShutdown.
class MfTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK); }
    void TearDown() override { MFShutdown(); }

    TestCameraFolder cameras_;
};

inline std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
inline std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

// One camera file with the given formats, e.g. camera("Cam", {R"({"subtype":"NV12",...})"}).
inline std::string cameraJson(const std::string& name, const std::vector<std::string>& formats, int pattern = 0,
                              const std::string& faults = "") {
    // The arguments are pasted in unescaped: name must hold no quote or backslash, and each
    // format, like faults, must already be valid JSON.
    std::string text = "{\"name\": \"" + name + "\", \"pattern\": " + std::to_string(pattern) + ", \"formats\": [";
    for (size_t i = 0; i < formats.size(); ++i) text += (i ? ", " : "") + formats[i];
    text += "]";
    if (!faults.empty()) text += ", \"faults\": " + faults;
    return text + "}";
}

// The rate is written as a pair, so 30000 and 1001 give "fps": [30000, 1001] with no rounding.
inline std::string format(const std::string& subtype, unsigned width, unsigned height, unsigned num, unsigned den = 1) {
    return "{\"subtype\": \"" + subtype + "\", \"width\": " + std::to_string(width) +
           ", \"height\": " + std::to_string(height) + ", \"fps\": [" + std::to_string(num) + ", " +
           std::to_string(den) + "]}";
}

struct Device {
    ComPtr<IMFActivate> activate;
    std::u16string name, link;
};

// A missing attribute gives an empty string: text is then still null, which CoTaskMemFree accepts.
inline std::u16string stringAttribute(IMFAttributes* attributes, REFGUID key) {
    LPWSTR text = nullptr;
    UINT32 length = 0;
    std::u16string out;
    if (SUCCEEDED(attributes->GetAllocatedString(key, &text, &length))) out.assign(text, length);
    CoTaskMemFree(text);
    return out;
}

// A failed enumeration returns an empty list, just like a machine without devices, so a test can't
// tell the two apart from the result.
inline std::vector<Device> listDevices() {
    std::vector<Device> devices;
    ComPtr<IMFAttributes> attributes;
    if (FAILED(MFCreateAttributes(attributes.put(), 1))) return devices;
    attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    IMFActivate** array = nullptr;
    UINT32 count = 0;
    if (FAILED(MFEnumDeviceSources(attributes.get(), &array, &count))) return devices;
    for (UINT32 i = 0; i < count; ++i) {
        Device device;
        // MFEnumDeviceSources hands the caller a reference with each element as well as the array;
        // the reference is this ComPtr's concern, while the array memory is freed separately after
        // the loop.
        device.activate = ComPtr<IMFActivate>(array[i], false);
        device.name = stringAttribute(array[i], MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
        device.link = stringAttribute(array[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
        devices.push_back(std::move(device));
    }
    CoTaskMemFree(array);
    return devices;
}

// Enumerates anew on each call instead of keeping a list, and gives an empty pointer when no link
// matches exactly.
inline ComPtr<IMFActivate> findDevice(const std::u16string& link) {
    for (auto& device : listDevices())
        if (device.link == link) return device.activate;
    return {};
}

// The source and a reader for the test camera with this file stem.
struct OpenCamera {
    ComPtr<IMFMediaSource> source;
    ComPtr<IMFSourceReader> reader;
};
// The result is E_FAIL when no device has the link, otherwise the code of the last step tried. If
// activation fails, the reader stays empty. Stem "a" looks for the link "vyx-test-camera:a".
inline OpenCamera openCamera(const std::string& stem, HRESULT* result = nullptr) {
    OpenCamera camera;
    HRESULT hr = E_FAIL;
    if (auto activate = findDevice(u16("vyx-test-camera:" + stem))) {
        hr = activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(camera.source.put()));
        if (SUCCEEDED(hr)) hr = MFCreateSourceReaderFromMediaSource(camera.source.get(), nullptr, camera.reader.put());
    }
    if (result != nullptr) *result = hr;
    return camera;
}

// Builds a partial type with just subtype, size and rate, and returns the reader's verdict on it;
// a test can thus also ask for a type it expects to be refused.
inline HRESULT setType(IMFSourceReader* reader, const GUID& subtype, UINT32 width, UINT32 height, UINT32 num,
                       UINT32 den = 1) {
    ComPtr<IMFMediaType> type;
    MFCreateMediaType(type.put());
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, width, height);
    MFSetAttributeRatio(type.get(), MF_MT_FRAME_RATE, num, den);
    return reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type.get());
}

// One read: result, flags, time stamp and the sample's bytes (empty without sample or buffer).
struct Read {
    HRESULT hr = E_FAIL;
    DWORD flags = 0;
    LONGLONG time = 0;
    bool sample = false;
    DWORD buffers = 0;
    std::vector<uint8_t> bytes;
};
inline Read readOne(IMFSourceReader* reader) {
    Read read;
    ComPtr<IMFSample> sample;
    DWORD stream = 0;
    read.hr = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &stream, &read.flags, &read.time, sample.put());
    // ReadSample can succeed without a sample, at the end of the stream for one, so the pointer is
    // tested and not hr; flags and time are already filled in.
    if (!sample) return read;
    read.sample = true;
    // Counted before the conversion below, which replaces several buffers in the sample by a
    // single one.
    sample->GetBufferCount(&read.buffers);
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return read;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
        // The bytes are copied while the buffer is locked, as the pointer is valid only until
        // Unlock.
        read.bytes.assign(data, data + length);
        buffer->Unlock();
    }
    return read;
}
