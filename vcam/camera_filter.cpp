/*
 * Builds the filter around a receiver endpoint on the frame channel and answers format questions
 * from what that channel said at construction. Size, rate and channel format are fixed from then
 * on; SetFormat changes just the output format, which GetFormat reports back. With no channel at
 * construction the filter still exists, but its format methods return E_FAIL once their pointers
 * pass. CreateInstance must add the pin before handing the filter out, and the destructor must
 * stop streaming before it closes the channel.
 */
#include "vcam/camera_filter.h"

#include "vcam/media_types.h"

#include <cstring>
#include <exception>
#include <new>

namespace vcam {
// Members are initialised in the order the class declares them, not the order written here.
// frameBuffer must stay declared ahead of valid, width, height, framerate and format, and format
// ahead of outputFormat, since each reads the earlier one.
CameraFilter::CameraFilter(IUnknown* outer, const CLSID& clsid, const ChannelNames& channel)
    : CSource(WTEXT("DirectShowVYXV4Camera"), outer, clsid),
      channel(channel),
      frameBuffer(FrameBuffer::open(channel)),
      valid(frameBuffer.header() != nullptr),
      width(frameBuffer.width()),
      height(frameBuffer.height()),
      framerate(frameBuffer.framerate()),
      format(static_cast<int32_t>(frameBuffer.format())),
      outputFormat(format == FrameFormatNV12 ? OutputFormatNV12 : OutputFormatRGB24) {}

CameraFilter* CameraFilter::CreateInstance(IUnknown* outer, const CLSID& clsid, HRESULT* status,
                                           const ChannelNames& channel) {
    HRESULT ignored = S_OK;
    // The pin constructor receives this pointer and the FAILED test reads it, so a caller's null
    // is swapped for a local.
    if (!status)
        status = &ignored;
    CameraFilter* filter = nullptr;
    try {
        filter = new CameraFilter(outer, clsid, channel);
        // The pin registers itself with the filter, which deletes it with itself. One that could
        // not be registered is deleted here; the failed status makes the caller drop the filter.
        auto* pin = new CameraStream(status, filter);
        if (FAILED(*status) && filter->FindPinNumber(static_cast<IPin*>(pin)) < 0)
            delete pin;
    } catch (const std::exception&) {
        // No filter without its pin.
        delete filter;
        return nullptr;
    }
    return filter;
}

// This body runs before the CSource base is torn down, so the pins still exist for Stop to act on.
CameraFilter::~CameraFilter() {
    // A streaming thread that outlived the last reference must not see the channel go.
    if (m_State != State_Stopped)
        CBaseFilter::Stop();
    frameBuffer.close();
}

HRESULT STDMETHODCALLTYPE CameraFilter::NonDelegatingQueryInterface(REFIID riid, void** object) {
    CheckPointer(object, E_POINTER);
    if (IsEqualIID(riid, IID_IAMStreamConfig))
        return GetInterface(static_cast<IAMStreamConfig*>(this), object);
    return CSource::NonDelegatingQueryInterface(riid, object);
}

HRESULT STDMETHODCALLTYPE CameraFilter::SetFormat(AM_MEDIA_TYPE* type) {
    CheckPointer(type, E_POINTER);
    if (!valid)
        return E_FAIL;
    // A refused type leaves outputFormat as it was.
    switch (fitOfType(*type, format, width, height)) {
    case TypeFit::Refused: return E_FAIL;
    case TypeFit::NoVideoInfo: return S_OK;  // nothing to check a size against: nothing changes
    case TypeFit::Fits: break;
    }
    outputFormat = outputFormatOfSubtype(type->subtype);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CameraFilter::GetFormat(AM_MEDIA_TYPE** type) {
    CheckPointer(type, E_POINTER);
    if (!valid)
        return E_FAIL;
    // The caller's pointer is written only on success; the caller then owns the media type and
    // must free it.
    AM_MEDIA_TYPE* created = createVideoMediaType(width, height, framerate, outputFormat);
    if (!created)
        return E_OUTOFMEMORY;
    *type = created;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CameraFilter::GetNumberOfCapabilities(int* count, int* size) {
    if (!count || !size)
        return E_POINTER;
    if (!valid)
        return E_FAIL;
    *count = 2;
    *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CameraFilter::GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) {
    if (!type || !caps)
        return E_POINTER;
    if (!valid)
        return E_FAIL;
    // The cast folds both bounds into one test: index -1 becomes 4294967295 and is refused like 2,
    // leaving 0 and 1.
    if (static_cast<unsigned>(index) > 1)
        return S_FALSE;
    AM_MEDIA_TYPE* created = createVideoMediaType(width, height, framerate, offeredOutputFormat(format, index));
    if (!created)
        return E_OUTOFMEMORY;
    *type = created;

    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(created->pbFormat);
    VIDEO_STREAM_CONFIG_CAPS config;
    std::memset(&config, 0, sizeof(config));
    config.guid = FORMAT_VideoInfo;
    config.VideoStandard = 0;
    // Minimum and maximum are the same throughout, since the sender fixes the size and rate and
    // the filter neither scales nor crops.
    const SIZE frame = {width, height};
    config.InputSize = frame;
    config.MinCroppingSize = frame;
    config.MaxCroppingSize = frame;
    config.MinOutputSize = frame;
    config.MaxOutputSize = frame;
    config.CropGranularityX = 1;
    config.CropGranularityY = 1;
    config.CropAlignX = 1;
    config.CropAlignY = 1;
    config.OutputGranularityX = 1;
    config.OutputGranularityY = 1;
    config.MinFrameInterval = info->AvgTimePerFrame;
    config.MaxFrameInterval = info->AvgTimePerFrame;
    config.MinBitsPerSecond = static_cast<LONG>(info->dwBitRate);
    config.MaxBitsPerSecond = static_cast<LONG>(info->dwBitRate);
    // Filled in a local and copied because caps is a plain byte pointer with no promised
    // alignment. The caller's buffer must hold the size that GetNumberOfCapabilities reports.
    std::memcpy(caps, &config, sizeof(config));
    return S_OK;
}

}  // namespace vcam
