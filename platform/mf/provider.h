// The device-provider interface behind MFEnumDeviceSources and device activation: each provider
// lists its devices and opens one; an opened device is owned by its media source for its whole
// life.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mf/mfapi.h"

namespace platform::mf {

// A native media type as the device lists it. What a device leaves unknown stays out of the
// IMFMediaType that the source reader hands out.
struct NativeType {
    std::optional<GUID> subtype;
    std::optional<std::pair<UINT32, UINT32>> frameSize;  // width, height
    std::optional<std::pair<UINT32, UINT32>> frameRate;  // numerator, denominator
};

// What one read gives the source reader.
struct DeviceFrame {
    DWORD flags = 0;          // MF_SOURCE_READERF_ENDOFSTREAM, MF_SOURCE_READERF_STREAMTICK
    bool hasSample = false;   // false: the read comes without a sample
    bool hasBuffer = true;    // false: a sample without a buffer
    LONGLONG timestamp = 0;   // 100 ns units from the start of streaming
    LONGLONG duration = 0;
    std::vector<BYTE> data;   // the frame in the type's layout; the device sizes it
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // Fixed while the device is open.
    virtual const std::vector<NativeType>& nativeTypes() const = 0;
    // Streams native type `index` from the next read on; MF_E_INVALIDMEDIATYPE when refused.
    virtual HRESULT selectType(size_t index) = 0;
    // Blocks until the next frame (bounded: a device that stops delivering fails the read).
    virtual HRESULT readFrame(DeviceFrame& frame) = 0;
    // Drops frames the device captured before now.
    virtual void flush() = 0;
    // Stops streaming and frees the device; a read in progress returns MF_E_SHUTDOWN, and so does
    // every later one. Safe from any thread, more than once.
    virtual void shutdown() = 0;
    // What creating a source reader on the device gives (a test camera may be declared to fail).
    virtual HRESULT readerCreation() const { return S_OK; }
};

struct DeviceEntry {
    std::optional<std::u16string> friendlyName;
    std::optional<std::u16string> symbolicLink;
    std::string id;  // what openDevice takes; private to the provider
};

class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;
    virtual std::vector<DeviceEntry> listDevices() = 0;
    virtual HRESULT openDevice(const std::string& id, std::unique_ptr<CaptureDevice>* device) = 0;
};

// The providers in the order their devices are listed: real cameras, then declared test cameras.
std::vector<DeviceProvider*> deviceProviders();

// Bytes of one frame of a raw subtype at width x height (0 for compressed or unknown subtypes).
size_t rawFrameBytes(REFGUID subtype, UINT32 width, UINT32 height);

}  // namespace platform::mf
