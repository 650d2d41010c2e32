// Device enumeration, activation objects, media sources and their descriptors.
#include "platform/mf/device_source.h"

#include <mutex>
#include <new>

#include "platform/mf/attributes.h"
#include "platform/mf/media_type.h"
#include "platform/mf/test_camera.h"
#include "platform/mf/v4l2_device.h"

namespace platform::mf {

// The order matters twice: MFEnumDeviceSources lists devices in it, and MFCreateDeviceSource takes
// the first match along it. The pointers are borrowed, and DeviceActivate keeps a reference to its
// provider, so providers must outlive the activation objects.
std::vector<DeviceProvider*> deviceProviders() { return {&v4l2Provider(), &testCameraProvider()}; }

// Bytes of one tightly packed frame, or 0 for a subtype not listed, which describeNativeType takes
// as "no fixed sample size". A 1920x1080 frame has 2073600 pixels, so NV12 needs 3110400 bytes and
// RGB32 needs 8294400.
size_t rawFrameBytes(REFGUID subtype, UINT32 width, UINT32 height) {
    // Widening before the multiplication keeps the product from wrapping at 32 bits where size_t
    // is 64 bits wide.
    const size_t pixels = size_t(width) * height;
    if (subtype == MFVideoFormat_NV12 || subtype == MFVideoFormat_I420) return pixels * 3 / 2;
    if (subtype == MFVideoFormat_YUY2) return pixels * 2;
    if (subtype == MFVideoFormat_RGB24 || subtype == MFVideoFormat_P010) return pixels * 3;
    if (subtype == MFVideoFormat_RGB32) return pixels * 4;
    return 0;
}

}  // namespace platform::mf

namespace platform::mf::detail {

// Builds a new media type on each call, so a caller may change its copy without touching the
// device's list. Subtype, frame size and frame rate are set only when the native type has them. On
// success the caller owns the reference in out; if creation fails, out is not written.
HRESULT describeNativeType(const NativeType& native, IMFMediaType** out) {
    ComPtr<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(type.put());
    if (FAILED(hr)) return hr;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (native.subtype) type->SetGUID(MF_MT_SUBTYPE, *native.subtype);
    if (native.frameSize) MFSetAttributeSize(type.get(), MF_MT_FRAME_SIZE, native.frameSize->first, native.frameSize->second);
    if (native.frameRate) MFSetAttributeRatio(type.get(), MF_MT_FRAME_RATE, native.frameRate->first, native.frameRate->second);
    MFSetAttributeRatio(type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    // Sample size and stride need both subtype and dimensions, and are left out when rawFrameBytes
    // returns 0. For 640x480 NV12 the sample size is 460800 and the stride 640.
    if (native.subtype && native.frameSize) {
        const UINT32 width = native.frameSize->first;
        const size_t bytes = rawFrameBytes(*native.subtype, width, native.frameSize->second);
        if (bytes != 0) {
            type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, TRUE);
            type->SetUINT32(MF_MT_SAMPLE_SIZE, UINT32(bytes));
            // NV12 and I420 keep this value, as their first plane has one byte per pixel. YUY2 and
            // P010 take two bytes per pixel along a row.
            LONG stride = LONG(width);
            if (*native.subtype == MFVideoFormat_YUY2 || *native.subtype == MFVideoFormat_P010) stride = LONG(width * 2);
            if (*native.subtype == MFVideoFormat_RGB24) stride = -LONG(width * 3);  // bottom-up
            if (*native.subtype == MFVideoFormat_RGB32) stride = -LONG(width * 4);
            // The attribute is a UINT32, so a negative stride travels as its two's complement
            // bits: RGB24 at width 640 gives -1920, stored as 4294965376. Readers must cast back
            // to a signed type.
            type->SetUINT32(MF_MT_DEFAULT_STRIDE, UINT32(stride));
        }
    }
    *out = type.detach();
    return S_OK;
}

namespace {

// Compares fractions by cross-multiplying, so 30/1 equals 60/2 because 30*2 == 60*1. The 64-bit
// products cannot overflow for 32-bit inputs.
bool sameRatio(std::pair<UINT32, UINT32> a, std::pair<UINT32, UINT32> b) {
    if (a == b) return true;
    // Without this check 0/0 would equal every ratio, since both products would be 0. Pairs with a
    // zero denominator match only when identical.
    if (a.second == 0 || b.second == 0) return false;
    return UINT64(a.first) * b.second == UINT64(b.first) * a.second;
}

}  // namespace

// Returns the index of the first native type that fits the request, or -1. The request may be
// partial: a missing major type, size or rate accepts any, but a subtype is required.
// MediaTypeHandler relies on this for both its support check and its selection.
int findNativeType(const std::vector<NativeType>& types, IMFMediaType* requested) {
    if (requested == nullptr) return -1;
    GUID major{};
    if (SUCCEEDED(requested->GetGUID(MF_MT_MAJOR_TYPE, &major)) && major != MFMediaType_Video) return -1;
    GUID subtype{};
    if (FAILED(requested->GetGUID(MF_MT_SUBTYPE, &subtype))) return -1;
    std::optional<std::pair<UINT32, UINT32>> size, rate;
    UINT64 packed = 0;
    // Both attributes pack two 32-bit numbers into one UINT64, the first in the high half: 640x480
    // has 640 above and 480 below. Frame rates hold numerator and denominator the same way.
    if (SUCCEEDED(requested->GetUINT64(MF_MT_FRAME_SIZE, &packed))) size.emplace(UINT32(packed >> 32), UINT32(packed));
    if (SUCCEEDED(requested->GetUINT64(MF_MT_FRAME_RATE, &packed))) rate.emplace(UINT32(packed >> 32), UINT32(packed));
    auto sameShape = [&](const NativeType& t) {
        // When a size is requested, a native type without one does not match, because an empty
        // optional differs from a filled one.
        return t.subtype && *t.subtype == subtype && (!size || t.frameSize == size);
    };
    for (size_t i = 0; i < types.size(); ++i)
        if (sameShape(types[i]) && (!rate || (types[i].frameRate && sameRatio(*types[i].frameRate, *rate))))
            return int(i);
    // The second pass runs only after no exact rate was found, so an exact match later in the list
    // beats a rounded one earlier. It serves whole-number requests by truncating the native rate:
    // 30000/1001 becomes 29, so a request for 29/1 finds it while 30/1 does not.
    if (rate && rate->second == 1)
        for (size_t i = 0; i < types.size(); ++i) {
            const auto& t = types[i];
            if (sameShape(t) && t.frameRate && t.frameRate->second != 0 && t.frameRate->first / t.frameRate->second == rate->first)
                return int(i);
        }
    return -1;
}

namespace {

class MediaTypeHandler final
    : public com::ComObject<MediaTypeHandler, com::Iface<IMFMediaTypeHandler, IID_IMFMediaTypeHandler>> {
public:
    explicit MediaTypeHandler(std::vector<NativeType> types) : types_(std::move(types)) {}

    // No alternative is ever suggested: closest, when given, is set to null even if the type is
    // refused.
    HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) override {
        if (closest != nullptr) *closest = nullptr;
        if (type == nullptr) return E_POINTER;
        return findNativeType(types_, type) >= 0 ? S_OK : MF_E_INVALIDMEDIATYPE;
    }
    HRESULT STDMETHODCALLTYPE GetMediaTypeCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        *count = DWORD(types_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaTypeByIndex(DWORD index, IMFMediaType** type) override {
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (index >= types_.size()) return MF_E_NO_MORE_TYPES;
        return describeNativeType(types_[index], type);
    }
    // Stores the index of the match, not the caller's type. A request for NV12 without a size
    // therefore selects the first NV12 entry, and GetCurrentMediaType then returns that entry's
    // full description.
    HRESULT STDMETHODCALLTYPE SetCurrentMediaType(IMFMediaType* type) override {
        if (type == nullptr) return E_POINTER;
        const int index = findNativeType(types_, type);
        if (index < 0) return MF_E_INVALIDMEDIATYPE;
        std::lock_guard lock(mutex_);
        current_ = index;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentMediaType(IMFMediaType** type) override {
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        std::lock_guard lock(mutex_);
        // Guards the default index 0 against an empty list. Otherwise current_ stays in range,
        // since findNativeType supplies it and types_ never changes.
        if (types_.empty()) return MF_E_NOT_INITIALIZED;
        return describeNativeType(types_[size_t(current_)], type);
    }
    HRESULT STDMETHODCALLTYPE GetMajorType(GUID* majorType) override {
        if (majorType == nullptr) return E_POINTER;
        *majorType = MFMediaType_Video;
        return S_OK;
    }

private:
    const std::vector<NativeType> types_;
    // Guards current_ only; types_ is const and is read without the lock.
    std::mutex mutex_;
    int current_ = 0;
};

class StreamDescriptor final
    : public AttributesImpl<com::ComObject<StreamDescriptor, com::Iface<IMFStreamDescriptor, IID_IMFStreamDescriptor>,
                                           com::Iface<IMFAttributes, IID_IMFAttributes>>> {
public:
    explicit StreamDescriptor(ComPtr<IMFMediaTypeHandler> handler) : handler_(std::move(handler)) {}

    HRESULT STDMETHODCALLTYPE GetStreamIdentifier(DWORD* identifier) override {
        if (identifier == nullptr) return E_POINTER;
        *identifier = 0;
        return S_OK;
    }
    // The temporary ComPtr copy takes a reference and detach passes it to the caller, while
    // handler_ keeps its own. Repeated calls return the same handler, so a type set through one
    // pointer is seen through the others.
    HRESULT STDMETHODCALLTYPE GetMediaTypeHandler(IMFMediaTypeHandler** handler) override {
        if (handler == nullptr) return E_POINTER;
        *handler = ComPtr<IMFMediaTypeHandler>(handler_).detach();
        return S_OK;
    }

private:
    const ComPtr<IMFMediaTypeHandler> handler_;
};

// One video stream, selected.
class PresentationDescriptor final
    : public AttributesImpl<com::ComObject<PresentationDescriptor,
                                           com::Iface<IMFPresentationDescriptor, IID_IMFPresentationDescriptor>,
                                           com::Iface<IMFAttributes, IID_IMFAttributes>>> {
public:
    PresentationDescriptor(ComPtr<IMFStreamDescriptor> stream, bool selected)
        : stream_(std::move(stream)), selected_(selected) {}

    HRESULT STDMETHODCALLTYPE GetStreamDescriptorCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamDescriptorByIndex(DWORD index, BOOL* selected,
                                                         IMFStreamDescriptor** descriptor) override {
        if (selected == nullptr || descriptor == nullptr) return E_POINTER;
        *descriptor = nullptr;
        if (index != 0) return E_INVALIDARG;
        *selected = selected_.load() ? TRUE : FALSE;
        *descriptor = ComPtr<IMFStreamDescriptor>(stream_).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SelectStream(DWORD index) override { return select(index, true); }
    HRESULT STDMETHODCALLTYPE DeselectStream(DWORD index) override { return select(index, false); }
    // The clone gets its own selection flag and attributes but shares the stream descriptor.
    // Selecting a stream on one copy leaves the other alone, while a media type set through the
    // shared handler shows in both.
    HRESULT STDMETHODCALLTYPE Clone(IMFPresentationDescriptor** copy) override {
        if (copy == nullptr) return E_POINTER;
        auto* clone = new (std::nothrow) PresentationDescriptor(stream_, selected_.load());
        if (clone == nullptr) return E_OUTOFMEMORY;
        CopyAllItems(clone);
        *copy = clone;
        return S_OK;
    }

private:
    // Index 0 is the sole stream, so other indexes are refused and leave the flag unchanged.
    HRESULT select(DWORD index, bool on) {
        if (index != 0) return E_INVALIDARG;
        selected_.store(on);
        return S_OK;
    }
    const ComPtr<IMFStreamDescriptor> stream_;
    // Atomic because selection is read and written without the attribute lock.
    std::atomic<bool> selected_;
};

class MediaSource final
    : public com::ComObject<MediaSource, com::Iface<IMFMediaSource, IID_IMFMediaSource>,
                            com::Iface<IMFMediaEventGenerator, IID_IMFMediaEventGenerator>,
                            com::Iface<IPlatformDeviceSource, IID_IPlatformDeviceSource>> {
public:
    // The device must not be null, since the destructor and other methods use it unchecked;
    // openSource makes sure of that.
    explicit MediaSource(std::unique_ptr<CaptureDevice> device)
        : device_(std::move(device)), pool_(std::make_shared<BufferPool>()) {}
    // Covers a source released without Shutdown. After an explicit Shutdown the device is told a
    // second time, so CaptureDevice::shutdown must tolerate repeated calls.
    ~MediaSource() { device_->shutdown(); }

    // Events are not provided: capture reads through the synchronous source reader.
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD, IMFMediaEvent** event) override {
        if (event != nullptr) *event = nullptr;
        return isShutdown() ? MF_E_SHUTDOWN : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override {
        return isShutdown() ? MF_E_SHUTDOWN : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent** event) override {
        if (event != nullptr) *event = nullptr;
        return isShutdown() ? MF_E_SHUTDOWN : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
        return isShutdown() ? MF_E_SHUTDOWN : E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override {
        if (characteristics == nullptr) return E_POINTER;
        if (isShutdown()) return MF_E_SHUTDOWN;
        *characteristics = MFMEDIASOURCE_IS_LIVE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override {
        if (descriptor == nullptr) return E_POINTER;
        *descriptor = nullptr;
        if (isShutdown()) return MF_E_SHUTDOWN;
        // Each call builds a new handler, stream and presentation descriptor, so the current media
        // type starts again at the first native type. The ComPtrs take over the initial
        // references, and an early return releases whatever was already built.
        ComPtr<IMFMediaTypeHandler> handler(new (std::nothrow) MediaTypeHandler(device_->nativeTypes()), false);
        if (!handler) return E_OUTOFMEMORY;
        ComPtr<IMFStreamDescriptor> stream(new (std::nothrow) StreamDescriptor(handler), false);
        if (!stream) return E_OUTOFMEMORY;
        *descriptor = new (std::nothrow) PresentationDescriptor(stream, true);
        return *descriptor != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // The descriptor, time format and start position are ignored, and the device is not touched.
    // Start, Stop and Pause report only whether the source has been shut down.
    HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor*, const GUID*, const PROPVARIANT*) override {
        return isShutdown() ? MF_E_SHUTDOWN : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return isShutdown() ? MF_E_SHUTDOWN : S_OK; }
    HRESULT STDMETHODCALLTYPE Pause() override { return isShutdown() ? MF_E_SHUTDOWN : S_OK; }
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        // The atomic exchange lets just one caller through to the device, even when threads race;
        // later calls get MF_E_SHUTDOWN.
        if (shutdown_.exchange(true)) return MF_E_SHUTDOWN;
        device_->shutdown();
        return S_OK;
    }

    // Borrowed pointer, valid while the source lives. Shutdown does not destroy the device, so the
    // pointer stays non-null afterwards and users should check isShutdown.
    CaptureDevice* device() override { return device_.get(); }
    bool isShutdown() const override { return shutdown_.load(); }
    std::shared_ptr<BufferPool> bufferPool() override { return pool_; }

private:
    const std::unique_ptr<CaptureDevice> device_;
    // Shared ownership, so a holder of the pool can keep it alive after the source is gone.
    const std::shared_ptr<BufferPool> pool_;
    std::atomic<bool> shutdown_{false};
};

HRESULT openSource(DeviceProvider& provider, const std::string& id, IMFMediaSource** source) {
    std::unique_ptr<CaptureDevice> device;
    HRESULT hr = provider.openDevice(id, &device);
    if (FAILED(hr)) return hr;
    // A provider that reports success without a device would break MediaSource, so this counts as
    // a failure.
    if (!device) return E_FAIL;
    *source = new (std::nothrow) MediaSource(std::move(device));
    return *source != nullptr ? S_OK : E_OUTOFMEMORY;
}

class DeviceActivate final
    : public AttributesImpl<com::ComObject<DeviceActivate, com::Iface<IMFActivate, IID_IMFActivate>,
                                           com::Iface<IMFAttributes, IID_IMFAttributes>>> {
public:
    // The id is copied because the entry belongs to a list that may be gone before activation.
    // Name and link are set only when known, so a missing one reads as MF_E_ATTRIBUTENOTFOUND
    // rather than as an empty string.
    DeviceActivate(DeviceProvider& provider, const DeviceEntry& entry) : provider_(provider), id_(entry.id) {
        SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
        if (entry.friendlyName) SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, entry.friendlyName->c_str());
        if (entry.symbolicLink)
            SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, entry.symbolicLink->c_str());
    }

    HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!started()) return MF_E_PLATFORM_NOT_INITIALIZED;
        // The lock keeps two threads from both opening the device on first use. It is separate
        // from the attribute lock, so attributes can be read while a device is being opened.
        std::lock_guard lock(activationMutex_);
        // The first successful call opens the device; later ones return interfaces of the same
        // source until ShutdownObject or DetachObject drops it. A failed opening is not
        // remembered, so the next call tries again.
        if (!source_) {
            HRESULT hr = openSource(provider_, id_, source_.put());
            if (FAILED(hr)) return hr;
        }
        return source_->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE ShutdownObject() override {
        std::lock_guard lock(activationMutex_);
        // Shutting down before dropping the reference also stops the source for callers that still
        // hold it. A later ActivateObject opens a new one.
        if (source_) source_->Shutdown();
        source_.reset();
        return S_OK;
    }
    // Drops the cached source without shutting it down, so callers holding a reference can go on
    // using it. If this was the last reference, the MediaSource destructor shuts the device down.
    HRESULT STDMETHODCALLTYPE DetachObject() override {
        std::lock_guard lock(activationMutex_);
        source_.reset();
        return S_OK;
    }

private:
    DeviceProvider& provider_;
    const std::string id_;
    std::mutex activationMutex_;
    ComPtr<IMFMediaSource> source_;
};

// Gives three answers: true for video capture, false with S_OK for another source type, and false
// with E_INVALIDARG when the type cannot be read. Callers must look at failure to tell the last
// two apart.
bool asksForVideoCapture(IMFAttributes* attributes, HRESULT* failure) {
    GUID type{};
    if (FAILED(attributes->GetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, &type))) {
        *failure = E_INVALIDARG;
        return false;
    }
    *failure = S_OK;
    return type == MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID;
}

}  // namespace
}  // namespace platform::mf::detail

using namespace platform::mf;
using namespace platform::mf::detail;

extern "C" {

HRESULT STDAPICALLTYPE MFEnumDeviceSources(IMFAttributes* attributes, IMFActivate*** devices, UINT32* count) {
    if (devices == nullptr || count == nullptr) return E_POINTER;
    *devices = nullptr;
    *count = 0;
    if (attributes == nullptr) return E_INVALIDARG;
    if (!started()) return MF_E_PLATFORM_NOT_INITIALIZED;
    HRESULT failure = S_OK;
    // Held in ComPtrs so that an early return on failure releases the objects created so far.
    std::vector<ComPtr<IMFActivate>> found;
    if (asksForVideoCapture(attributes, &failure)) {
        for (DeviceProvider* provider : deviceProviders())
            for (const DeviceEntry& entry : provider->listDevices()) {
                ComPtr<IMFActivate> activate(new (std::nothrow) DeviceActivate(*provider, entry), false);
                if (!activate) return E_OUTOFMEMORY;
                found.push_back(std::move(activate));
            }
    } else if (FAILED(failure)) {
        return failure;
    }
    auto* array = static_cast<IMFActivate**>(CoTaskMemAlloc(found.size() * sizeof(IMFActivate*)));
    if (array == nullptr) return E_OUTOFMEMORY;
    // References leave the ComPtrs only once the array exists, so a failed allocation leaks none.
    // The caller then releases each element and frees the array with CoTaskMemFree.
    for (size_t i = 0; i < found.size(); ++i) array[i] = found[i].detach();
    *devices = array;
    *count = UINT32(found.size());
    return S_OK;
}

HRESULT STDAPICALLTYPE MFCreateDeviceSource(IMFAttributes* attributes, IMFMediaSource** source) {
    if (source == nullptr) return E_POINTER;
    *source = nullptr;
    if (attributes == nullptr) return E_INVALIDARG;
    if (!started()) return MF_E_PLATFORM_NOT_INITIALIZED;
    HRESULT failure = S_OK;
    // Unlike enumeration, creating a source of another type has no empty answer, so it fails with
    // E_INVALIDARG.
    if (!asksForVideoCapture(attributes, &failure)) return FAILED(failure) ? failure : E_INVALIDARG;
    UINT32 length = 0;
    if (FAILED(attributes->GetStringLength(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &length)))
        return E_INVALIDARG;
    std::u16string link(length, u'\0');
    // The capacity of length + 1 includes the terminator, which lands on the string's own closing
    // zero. If the link grows between the two calls, GetString reports too small a buffer and the
    // request is refused.
    if (FAILED(attributes->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link.data(),
                                     length + 1, &length)))
        return E_INVALIDARG;
    // The link must match exactly, and the first match wins. Devices without a symbolic link
    // cannot be opened this way, only through their activation object.
    for (DeviceProvider* provider : deviceProviders())
        for (const DeviceEntry& entry : provider->listDevices())
            if (entry.symbolicLink && *entry.symbolicLink == link) return openSource(*provider, entry.id, source);
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
}
