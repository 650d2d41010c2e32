// The synchronous source reader over a platform media source: one video stream, native types
// only (no converters), samples read one at a time straight from the device.
#include <mutex>
#include <new>

#include "platform/mf/device_source.h"

namespace platform::mf::detail {
namespace {

// The source has one stream, so index 0 and the "first video stream" constant mean the same thing.
// The "any" and "all" constants are not accepted here; ReadSample, SetStreamSelection and Flush
// add the one that makes sense for them.
bool isVideoStream(DWORD index) {
    return index == MF_SOURCE_READER_FIRST_VIDEO_STREAM || index == 0;
}

// Two locks split the work: readMutex_ is held for a whole read or type change, mutex_ only for
// short looks at the selection and type fields. Where both are needed, readMutex_ is taken first;
// the opposite order could deadlock. ReadSample lets go of mutex_ before it waits for a frame, so
// the getters still answer while a read is running.
class SourceReader final : public com::ComObject<SourceReader, com::Iface<IMFSourceReader, IID_IMFSourceReader>> {
public:
    SourceReader(ComPtr<IMFMediaSource> source, ComPtr<IPlatformDeviceSource> device, bool shutdownOnRelease)
        : source_(std::move(source)), device_(std::move(device)), shutdownOnRelease_(shutdownOnRelease) {}
    ~SourceReader() {
        // Releasing the last reference ends the source too, unless the creator asked for it to
        // stay usable through the disconnect attribute.
        if (shutdownOnRelease_) source_->Shutdown();
    }

    HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD streamIndex, BOOL* selected) override {
        if (selected == nullptr) return E_POINTER;
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (!isVideoStream(streamIndex)) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard lock(mutex_);
        *selected = selected_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD streamIndex, BOOL selected) override {
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (!isVideoStream(streamIndex) && streamIndex != MF_SOURCE_READER_ALL_STREAMS) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard lock(mutex_);
        // A read checks the selection once, before it asks the device for a frame, so deselecting
        // does not interrupt a read that is already past that check.
        selected_ = selected != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD streamIndex, DWORD typeIndex, IMFMediaType** type) override {
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (!isVideoStream(streamIndex)) return MF_E_INVALIDSTREAMNUMBER;
        const auto& types = device_->device()->nativeTypes();
        // The "current type" constant is swapped for the stored index first, so the range check
        // below covers both kinds of request. With no native types even the current index 0 ends
        // in MF_E_NO_MORE_TYPES.
        if (typeIndex == MF_SOURCE_READER_CURRENT_TYPE_INDEX) {
            std::lock_guard lock(mutex_);
            typeIndex = DWORD(current_);
        }
        if (typeIndex >= types.size()) return MF_E_NO_MORE_TYPES;
        return describeNativeType(types[typeIndex], type);
    }
    HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD streamIndex, IMFMediaType** type) override {
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (!isVideoStream(streamIndex)) return MF_E_INVALIDSTREAMNUMBER;
        const auto& types = device_->device()->nativeTypes();
        std::lock_guard lock(mutex_);
        // current_ starts at 0 and otherwise only takes indexes found in the list, so this guards
        // against a device that declares no types at all.
        if (size_t(current_) >= types.size()) return MF_E_INVALIDREQUEST;
        return describeNativeType(types[size_t(current_)], type);
    }
    HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD streamIndex, DWORD* reserved, IMFMediaType* type) override {
        if (type == nullptr) return E_POINTER;
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (!isVideoStream(streamIndex)) return MF_E_INVALIDSTREAMNUMBER;
        const int index = findNativeType(device_->device()->nativeTypes(), type);
        if (index < 0) return MF_E_INVALIDMEDIATYPE;
        // Not while a read is in progress: the device changes its format between reads only.
        std::lock_guard read(readMutex_);
        // The device decides first: if it refuses the type, current_ and typeChosen_ keep their
        // values and the reader goes on reporting the earlier type.
        HRESULT hr = device_->device()->selectType(size_t(index));
        if (FAILED(hr)) return hr;
        std::lock_guard lock(mutex_);
        current_ = index;
        typeChosen_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID, REFPROPVARIANT) override {
        return device_->isShutdown() ? MF_E_SHUTDOWN : MF_E_INVALIDREQUEST;  // a live source cannot seek
    }
    HRESULT STDMETHODCALLTYPE ReadSample(DWORD streamIndex, DWORD controlFlags, DWORD* actualStreamIndex,
                                         DWORD* streamFlags, LONGLONG* timestamp, IMFSample** sample) override {
        // Each output may be null and is cleared before the first check, so a failing call leaves
        // no stale sample or time with the caller.
        if (actualStreamIndex != nullptr) *actualStreamIndex = 0;
        if (streamFlags != nullptr) *streamFlags = 0;
        if (timestamp != nullptr) *timestamp = 0;
        if (sample != nullptr) *sample = nullptr;
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (!isVideoStream(streamIndex) && streamIndex != MF_SOURCE_READER_ANY_STREAM) return MF_E_INVALIDSTREAMNUMBER;
        // Held until the call returns, including the wait for the frame, so a second ReadSample or
        // a type change queues behind this one.
        std::lock_guard read(readMutex_);
        CaptureDevice* device = device_->device();
        {
            // This scope ends before readFrame; holding mutex_ any longer would block the getters
            // for up to a frame interval.
            std::lock_guard lock(mutex_);
            if (!selected_) return MF_E_INVALIDREQUEST;
            if (!typeChosen_) {
                // The device streams its first native type until another is set.
                if (device->nativeTypes().empty()) return MF_E_INVALIDMEDIATYPE;
                // Type 0 matches the initial value of current_, so GetCurrentMediaType already
                // names what will be streamed. If the device refuses, typeChosen_ stays false and
                // the next read tries again.
                HRESULT hr = device->selectType(0);
                if (FAILED(hr)) return hr;
                typeChosen_ = true;
            }
        }
        DeviceFrame frame;
        frame.data = device_->bufferPool()->take();
        HRESULT hr = device->readFrame(frame);
        // A shutdown that arrives during the read wins over whatever the device returned, even
        // over a good frame.
        if (device_->isShutdown()) hr = MF_E_SHUTDOWN;
        if (FAILED(hr)) {
            if (streamFlags != nullptr) *streamFlags = MF_SOURCE_READERF_ERROR;
            return hr;
        }
        // Flags and time are passed on even without a sample, since end of stream and stream ticks
        // are successful reads that carry none.
        if (streamFlags != nullptr) *streamFlags = frame.flags;
        if (timestamp != nullptr) *timestamp = frame.timestamp;
        // A caller that passes no sample pointer still uses up the frame; its storage goes
        // straight back to the pool for the next read.
        if (!frame.hasSample || sample == nullptr) {
            device_->bufferPool()->give(std::move(frame.data));
            return S_OK;
        }
        ComPtr<IMFSample> made;
        if (HRESULT made_hr = createSample(made.put()); FAILED(made_hr)) return made_hr;
        made->SetSampleTime(frame.timestamp);
        made->SetSampleDuration(frame.duration);
        // A sample without a buffer is a valid result: it carries only time and duration, and the
        // unused storage returns to the pool. Otherwise the bytes are moved, not copied, into the
        // buffer, which gets the pool so that it can hand the storage back.
        if (frame.hasBuffer) {
            ComPtr<IMFMediaBuffer> buffer;
            if (HRESULT buffer_hr = createMemoryBuffer(std::move(frame.data), device_->bufferPool(), buffer.put());
                FAILED(buffer_hr))
                return buffer_hr;
            made->AddBuffer(buffer.get());
        } else {
            device_->bufferPool()->give(std::move(frame.data));
        }
        *sample = made.detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Flush(DWORD streamIndex) override {
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (!isVideoStream(streamIndex) && streamIndex != MF_SOURCE_READER_ALL_STREAMS) return MF_E_INVALIDSTREAMNUMBER;
        // Does not take readMutex_, so a flush reaches the device at once instead of waiting for a
        // read in progress.
        device_->device()->flush();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID, LPVOID* object) override {
        if (object != nullptr) *object = nullptr;
        return device_->isShutdown() ? MF_E_SHUTDOWN : MF_E_UNSUPPORTED_SERVICE;
    }
    HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD streamIndex, REFGUID attribute, PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        if (device_->isShutdown()) return MF_E_SHUTDOWN;
        if (streamIndex == MF_SOURCE_READER_MEDIASOURCE) return MF_E_ATTRIBUTENOTFOUND;
        if (!isVideoStream(streamIndex)) return MF_E_INVALIDSTREAMNUMBER;
        return MF_E_ATTRIBUTENOTFOUND;
    }

private:
    const ComPtr<IMFMediaSource> source_;
    const ComPtr<IPlatformDeviceSource> device_;
    const bool shutdownOnRelease_;
    std::mutex readMutex_;  // one read at a time; type changes wait for it
    std::mutex mutex_;      // selection and current type
    bool selected_ = true;
    // Kept apart from current_, whose 0 cannot tell "type 0 was set" from "the device has not been
    // told yet".
    bool typeChosen_ = false;
    int current_ = 0;
};

}  // namespace
}  // namespace platform::mf::detail

using namespace platform::mf::detail;

extern "C" {

HRESULT STDAPICALLTYPE MFCreateSourceReaderFromMediaSource(IMFMediaSource* source, IMFAttributes* attributes,
                                                           IMFSourceReader** reader) {
    if (reader == nullptr) return E_POINTER;
    *reader = nullptr;
    if (source == nullptr) return E_INVALIDARG;
    if (!started()) return MF_E_PLATFORM_NOT_INITIALIZED;
    ComPtr<IPlatformDeviceSource> device;
    // Only sources that expose the platform's own device interface can be read; any other
    // IMFMediaSource is refused as a bad argument.
    if (FAILED(source->QueryInterface(IID_IPlatformDeviceSource, reinterpret_cast<void**>(device.put()))))
        return E_INVALIDARG;
    if (device->isShutdown()) return MF_E_SHUTDOWN;
    // Lets the device make reader creation fail, as a test camera does with its create_reader
    // fault.
    if (HRESULT hr = device->device()->readerCreation(); FAILED(hr)) return hr;
    UINT32 keepSource = FALSE;
    // A missing attribute makes GetUINT32 fail, which counts as FALSE: the reader then shuts the
    // source down when it is released.
    if (attributes != nullptr && FAILED(attributes->GetUINT32(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, &keepSource)))
        keepSource = FALSE;
    *reader = new (std::nothrow) SourceReader(ComPtr<IMFMediaSource>(source, true), device, keepSource == FALSE);
    return *reader != nullptr ? S_OK : E_OUTOFMEMORY;
}
}
