// A camera as a DirectShow push source: vcam::CameraFilter with its one output pin
// vcam::CameraStream. The filter opens its camera's frame channel as a receiver when it is made and
// keeps that sender's size, rate and format for its whole life; the pin delivers the channel's
// frames. Each camera library makes its filters on its own channel.
#pragma once

#include "platform/dshow/baseclasses/streams.h"
#include "vcam/frame_buffer.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace vcam {

class CameraStream;

class CameraFilter : public CSource, public IAMStreamConfig {
public:
    // The new filter with no reference yet (the class factory takes the first), or null when
    // memory runs out. The pin's registration result goes to *status.
    static CameraFilter* CreateInstance(IUnknown* outer, const CLSID& clsid, HRESULT* status,
                                        const ChannelNames& channel = kFlvChannel);
    ~CameraFilter() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) override;

    // IAMStreamConfig: the camera's two formats and the one chosen.
    HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** type) override;
    HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override;
    HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override;

private:
    friend class CameraStream;

    CameraFilter(IUnknown* outer, const CLSID& clsid, const ChannelNames& channel);

    const ChannelNames channel;  // the names the filter opens (and adopts senders) under
    CCritSec frameBufferLock;  // guards opening, adopting and closing frameBuffer
    FrameBuffer frameBuffer;   // receiver endpoint; no header while no sender is attached
    const bool valid;          // a channel existed when the filter was made
    const int32_t width;
    const int32_t height;
    const float framerate;
    const int32_t format;                 // FrameFormat of the channel
    std::atomic<int32_t> outputFormat;    // OutputFormat chosen through SetFormat
};

class CameraStream : public CSourceStream, public IKsPropertySet, public IAMStreamConfig {
public:
    CameraStream(HRESULT* status, CameraFilter* filter);
    ~CameraStream() override;

    HRESULT FillBuffer(IMediaSample* sample) override;
    HRESULT OnThreadCreate() override;
    HRESULT GetMediaType(CMediaType* type) override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) override;
    HRESULT CheckMediaType(const CMediaType* type) override;
    HRESULT GetMediaType(int position, CMediaType* type) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

    // IQualityControl
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;

    // IKsPropertySet: the pin category (capture), read only.
    HRESULT STDMETHODCALLTYPE Set(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                                  LPVOID data, DWORD dataLength) override;
    HRESULT STDMETHODCALLTYPE Get(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                                  LPVOID data, DWORD dataLength, DWORD* returned) override;
    HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID propertySet, DWORD id, DWORD* support) override;

    // IAMStreamConfig: the filter's, except that SetFormat also sets the pin's type.
    HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** type) override;
    HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) override;
    HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override;

private:
    CameraFilter* camera() const { return static_cast<CameraFilter*>(m_pFilter); }

    // The steps of FillBuffer. Where a frame of frameBytes goes in the sample: its buffer, or null
    // when that is too small.
    static uint8_t* frameSpace(IMediaSample* sample, uint64_t frameBytes);
    // Whether a sender is attached; first adopts one of the filter's size and format when none is.
    bool attachToSender();
    // The sender's next frame (its newest again after a wait without one), converted into the
    // sample, or into the stored image when the sample has no room. A sender found gone is let go,
    // and its last frame dimmed and kept as the stored image. Whether the sample holds the frame.
    bool takeSenderFrame(uint8_t* sampleFrame, size_t len, int layout);
    void letGoOfSender();
    void keepDimmed(uint8_t* frame, size_t len, int layout);
    // Without a sender: the stored image, after a pause. Whether the sample holds it.
    bool takeStoredImage(uint8_t* sampleFrame, size_t len);
    // Stamps the sample at the nominal interval after the previous one, as a sync point.
    void stampSample(IMediaSample* sample);
    // The stored image, (re)made zero-filled when it does not hold `bytes`; null when memory runs
    // out.
    uint8_t* storedImage(size_t bytes);

    const bool valid;
    const int32_t width;
    const int32_t height;
    uint64_t lastCounter = 0;
    SenderMark goneSender;  // the sender last found gone; its channel is not held again while it stands
    const int32_t format;
    std::atomic<int32_t> outputFormat;
    std::unique_ptr<uint8_t[]> lastImage;  // the image delivered while no sender is attached
    size_t lastImageBytes = 0;
    CCritSec timeLock;  // guards nextSampleTime and frameIntervalMs
    REFERENCE_TIME nextSampleTime = 0;
    int32_t frameIntervalMs = 10;
};

// Darkens one frame of an output layout in place: luma (and RGB) to a quarter, chroma to neutral
// in NV12, chroma kept in YUY2. Never touches more than `bytes`.
void dimFrame(uint8_t* frame, size_t bytes, int outputFormat, int width, int height);

}  // namespace vcam
