// The camera pin's streaming side: buffer sizes, one sample per FillBuffer (the sender's newest
// frame, or the dimmed last one once the sender has gone), time stamps and quality messages.
#include "vcam/camera_filter.h"

#include "vcam/media_types.h"
#include "vcam/timing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace vcam {
namespace {

// An idle sender's newest frame comes again after as long as a silent sender takes to be found
// gone.
constexpr float kFrameWait = kWatchdogTimeout;
// Without a sender, the stored image comes, and a new sender is looked for, this often.
constexpr float kDetachedSamplePeriod = 0.1f;
// Sample times count 100 ns.
constexpr REFERENCE_TIME kReferenceTimePerMs = 10000;

}  // namespace

void dimFrame(uint8_t* frame, size_t bytes, int outputFormat, int width, int height) {
    switch (outputFormat) {
    case OutputFormatYUY2:
        // Y0 U Y1 V: the two luma bytes of each pair darken, chroma stays.
        for (size_t i = 0; i + 3 < bytes; i += 4) {
            frame[i] >>= 2;
            frame[i + 2] >>= 2;
        }
        break;
    case OutputFormatNV12: {
        const uint64_t lumaBytes = static_cast<uint64_t>(width > 0 ? width : 0) * static_cast<uint64_t>(height > 0 ? height : 0);
        const size_t luma = static_cast<size_t>(std::min<uint64_t>(lumaBytes, bytes));
        for (size_t i = 0; i < luma; ++i)
            frame[i] >>= 2;
        std::memset(frame + luma, 128, bytes - luma);
        break;
    }
    default:
        for (size_t i = 0; i < bytes; ++i)
            frame[i] >>= 2;
        break;
    }
}

uint8_t* CameraStream::storedImage(size_t bytes) {
    // Made at the size of the current output format; one of another format is re-made, never read
    // or written beyond its own length.
    if (lastImage && lastImageBytes == bytes)
        return lastImage.get();
    lastImage.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]());
    lastImageBytes = lastImage ? bytes : 0;
    return lastImage.get();
}

HRESULT CameraStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
    CheckPointer(allocator, E_POINTER);
    CheckPointer(request, E_POINTER);
    CAutoLock lock(m_pFilter->pStateLock());
    // CheckMediaType admitted only types with a whole VIDEOINFOHEADER.
    const VIDEOINFOHEADER* info = videoInfoOf(m_mt);
    if (!info)
        return E_FAIL;
    request->cBuffers = 2;
    request->cbBuffer = static_cast<LONG>(info->bmiHeader.biSizeImage);

    ALLOCATOR_PROPERTIES actual;
    std::memset(&actual, 0, sizeof(actual));
    HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr))
        return hr;
    if (actual.cbBuffer < request->cbBuffer)
        return E_FAIL;
    return S_OK;
}

HRESULT CameraStream::FillBuffer(IMediaSample* sample) {
    CheckPointer(sample, E_POINTER);
    const int32_t layout = outputFormatOfSubtype(m_mt.subtype);
    outputFormat = layout;
    const uint64_t frameBytes = imageSize(static_cast<unsigned>(width), height, layout);
    const size_t len = static_cast<size_t>(frameBytes);
    uint8_t* sampleFrame = frameSpace(sample, frameBytes);

    const bool filled = attachToSender() ? takeSenderFrame(sampleFrame, len, layout) : takeStoredImage(sampleFrame, len);

    stampSample(sample);
    sample->SetActualDataLength(filled ? static_cast<LONG>(len) : 0);
    return S_OK;
}

uint8_t* CameraStream::frameSpace(IMediaSample* sample, uint64_t frameBytes) {
    // A sample too small for a whole frame (its type's biSizeImage understated the frame) goes out
    // empty; the frame is still taken from the channel, into the stored image, so that delivery
    // keeps its pace and still notices the sender going.
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    const LONG capacity = sample->GetSize();
    return (buffer && capacity >= 0 && static_cast<uint64_t>(capacity) >= frameBytes) ? buffer : nullptr;
}

bool CameraStream::attachToSender() {
    if (!valid)
        return false;
    CameraFilter* filter = camera();
    CAutoLock lock(&filter->frameBufferLock);
    if (!filter->frameBuffer.header()) {
        // Adopt a sender of the same size and format only, and not the one found gone while its
        // beat stands still.
        FrameBuffer candidate = FrameBuffer::openLive(goneSender, filter->channel);
        if (candidate.header() && candidate.isActive() && candidate.width() == width &&
            candidate.height() == height && static_cast<int32_t>(candidate.format()) == format)
            filter->frameBuffer = candidate;
    }
    return filter->frameBuffer.header() != nullptr;
}

bool CameraStream::takeSenderFrame(uint8_t* sampleFrame, size_t len, int layout) {
    FrameBuffer& channel = camera()->frameBuffer;
    uint8_t* frame = sampleFrame ? sampleFrame : storedImage(len);
    const bool alive = channel.waitForFrame(lastCounter, kFrameWait);
    if (frame) {
        // Also when the sender has gone: its last frame is still in the channel.
        channel.copyLatestFrame(frame, &lastCounter, layout);
    } else {
        sleepSeconds(kDetachedSamplePeriod);  // no memory to follow the channel with: keep the pace anyway
    }
    if (!alive) {
        letGoOfSender();
        if (frame)
            keepDimmed(frame, len, layout);
    }
    return frame && frame == sampleFrame;
}

void CameraStream::letGoOfSender() {
    // At once, so that the last consumer's close removes the name.
    CameraFilter* filter = camera();
    CAutoLock lock(&filter->frameBufferLock);
    goneSender = filter->frameBuffer.senderMark();
    filter->frameBuffer.close();
}

void CameraStream::keepDimmed(uint8_t* frame, size_t len, int layout) {
    dimFrame(frame, len, layout, width, height);
    uint8_t* stored = storedImage(len);
    if (stored && stored != frame)
        std::memcpy(stored, frame, len);
}

bool CameraStream::takeStoredImage(uint8_t* sampleFrame, size_t len) {
    lastCounter = 0;
    sleepSeconds(kDetachedSamplePeriod);
    const uint8_t* stored = storedImage(len);
    if (!sampleFrame || !stored)
        return false;
    std::memcpy(sampleFrame, stored, len);
    return true;
}

void CameraStream::stampSample(IMediaSample* sample) {
    {
        CAutoLock lock(&timeLock);
        REFERENCE_TIME start = nextSampleTime;
        nextSampleTime = start + static_cast<REFERENCE_TIME>(frameIntervalMs) * kReferenceTimePerMs;
        REFERENCE_TIME end = nextSampleTime;
        sample->SetTime(&start, &end);
    }
    sample->SetSyncPoint(TRUE);
}

HRESULT CameraStream::OnThreadCreate() {
    CAutoLock lock(&timeLock);
    nextSampleTime = 0;
    float rate = camera()->framerate;
    if (rate <= 0.0f)
        rate = kDefaultFramerate;
    frameIntervalMs = static_cast<int32_t>(std::lround(1000.0f / std::min(1000.0f, std::max(1.0f, rate))));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CameraStream::Notify(IBaseFilter*, Quality q) {
    CAutoLock lock(&timeLock);
    const int32_t proportion = q.Proportion < 1 ? 1 : q.Proportion;
    frameIntervalMs = std::clamp<int32_t>(frameIntervalMs * 1000 / proportion, 1, 1000);
    if (q.Late > 0)
        nextSampleTime += q.Late;
    return S_OK;
}

}  // namespace vcam
