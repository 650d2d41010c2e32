// A sink filter that hands every received sample to a callback: the consumer end of a graph for
// programs and tests that want the samples themselves. Not a registered COM class: it is made with
// CreateSampleSink and put into a graph like any filter. Its one input pin, "In", connects by the
// usual protocol (QueryAccept/ReceiveConnection, allocator negotiation through IMemInputPin: it has
// no allocator of its own, so the output pin supplies one) and receives on the upstream thread.
#pragma once

#include "platform/dshow/dshow.h"

PLATFORM_API_BEGIN
extern "C" {

// One received sample, valid only during the callback.
struct SampleSinkFrame {
    IMediaSample* sample;            // the sample itself (no reference is held for the callee)
    const BYTE* data;                // its buffer
    LONG length;                     // actual data length, never more than the buffer size
    LONG bufferSize;                 // IMediaSample::GetSize
    HRESULT timeResult;              // of IMediaSample::GetTime: S_OK, VFW_S_NO_STOP_TIME or VFW_E_SAMPLE_TIME_NOT_SET
    REFERENCE_TIME start;            // 0 when no time is set
    REFERENCE_TIME stop;
    BOOL syncPoint;
    BOOL discontinuity;
    const AM_MEDIA_TYPE* mediaType;  // the connection's current media type
};

// Called on the streaming thread of the upstream filter for every sample received while the sink
// is paused or running. Stop does not return while a callback is running, and no callback starts
// after it.
typedef void (*SampleSinkCallback)(void* context, const SampleSinkFrame* frame);

// accepted == null: the sink takes whatever type the output pin offers first. Otherwise it
// accepts only types whose majortype, subtype and formattype equal those of `accepted`, and for
// FORMAT_VideoInfo also whose biWidth and biHeight match. The accepted type is copied. The new
// filter holds one reference and belongs to the caller.
HRESULT WINAPI CreateSampleSink(const AM_MEDIA_TYPE* accepted, SampleSinkCallback callback, void* context,
                                IBaseFilter** sink);
}
PLATFORM_API_END
