// The consumer side of the end-to-end tests: the camera found through the device category, put
// into a filter graph with the sample sink, and every received sample recorded.
#pragma once

#include "platform/dshow/sink.h"
#include "tests/filter/filter_test_support.h"
#include "tests/vcam/reference_yuv.h"
#include "vcam/frame_buffer.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace filtertest {

struct Received {
    std::vector<uint8_t> data;
    LONG length = 0;
    HRESULT timeResult = E_FAIL;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    BOOL syncPoint = FALSE;
    std::chrono::steady_clock::time_point at;
};

class Collector {
public:
    static void callback(void* context, const SampleSinkFrame* frame) {
        auto* self = static_cast<Collector*>(context);
        Received r;
        r.data.assign(frame->data, frame->data + frame->length);
        r.length = frame->length;
        r.timeResult = frame->timeResult;
        r.start = frame->start;
        r.stop = frame->stop;
        r.syncPoint = frame->syncPoint;
        r.at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->samples_.push_back(std::move(r));
        self->cond_.notify_all();
    }

    // True once at least `count` samples have arrived, false at the time-out.
    bool waitFor(size_t count, double timeoutSeconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                              [&] { return samples_.size() >= count; });
    }

    size_t size() {
        std::lock_guard<std::mutex> guard(mutex_);
        return samples_.size();
    }

    std::vector<Received> snapshot() {
        std::lock_guard<std::mutex> guard(mutex_);
        return samples_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Received> samples_;
};

// Tells which of a test sender's frames a sample holds, in an output layout, plain or dimmed. The
// expected images come from the reference conversions (BT.601 formulas written in the tests), not
// from the camera's own code; RGB24 to YUY2 is compared with the tolerance of fixed-point
// arithmetic.
class FrameMatcher {
public:
    FrameMatcher(int width, int height, int format, int outputFormat)
        : width_(width), height_(height), format_(format), output_(outputFormat),
          tolerance_(format == vcam::FrameFormatRGB24 && outputFormat == vcam::OutputFormatYUY2 ? 2 : 0) {}

    size_t frameBytes() const {
        switch (output_) {
        case vcam::OutputFormatYUY2: return size_t(width_) * height_ * 2;
        case vcam::OutputFormatNV12: return size_t(width_) * height_ * 3 / 2;
        default: return size_t(width_) * height_ * 3;
        }
    }

    const std::vector<uint8_t>& expected(uint32_t n) {
        auto it = plain_.find(n);
        if (it != plain_.end()) return it->second;
        std::vector<uint8_t> source = numberedFrame(width_, height_, format_, n);
        std::vector<uint8_t> out;
        if (output_ == vcam::OutputFormatYUY2)
            out = format_ == vcam::FrameFormatNV12 ? reference::yuy2FromNv12(source.data(), width_, height_)
                                                   : reference::yuy2FromBottomUpBgr(source.data(), width_, height_);
        else
            out = std::move(source);  // the channel's own layout, copied as it is
        return plain_.emplace(n, std::move(out)).first->second;
    }

    std::vector<uint8_t> dimmed(uint32_t n) { return dimmedReference(expected(n), output_, width_, height_); }

    // The frame number in [first, last] whose image (dimmed or not) the sample holds.
    std::optional<uint32_t> identify(const std::vector<uint8_t>& data, uint32_t first, uint32_t last,
                                     bool dim = false) {
        if (data.size() != frameBytes()) return std::nullopt;
        // Dimming quarters a difference of up to 3 to at most 1.
        const int tolerance = dim ? (tolerance_ + 3) / 4 : tolerance_;
        for (uint32_t n = first; n <= last; ++n) {
            if (near(data, dim ? dimmed(n) : expected(n), tolerance)) return n;
        }
        return std::nullopt;
    }

private:
    static bool near(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int tolerance) {
        if (tolerance == 0) return a == b;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
        return true;
    }

    int width_, height_, format_, output_, tolerance_;
    std::map<uint32_t, std::vector<uint8_t>> plain_;
};

// The image a camera shows before its first frame, in an output layout: a black picture in the
// channel's layout (BT.601 black: luma 16, chroma 128 in NV12; zero bytes in RGB24) through the
// reference conversions. The largest difference to allow comes with it.
inline std::vector<uint8_t> blackReference(int width, int height, int format, int outputFormat, int* tolerance) {
    const size_t pixels = size_t(width) * height;
    std::vector<uint8_t> black(format == vcam::FrameFormatNV12 ? pixels * 3 / 2 : pixels * 3, 0);
    if (format == vcam::FrameFormatNV12) {
        std::fill(black.begin(), black.begin() + pixels, reference::clampByte(reference::lumaOf(0, 0, 0)));
        std::fill(black.begin() + pixels, black.end(), reference::clampByte(reference::blueDifferenceOf(0, 0, 0)));
    }
    *tolerance = format == vcam::FrameFormatRGB24 && outputFormat == vcam::OutputFormatYUY2 ? 2 : 0;
    if (outputFormat != vcam::OutputFormatYUY2) return black;
    return format == vcam::FrameFormatNV12 ? reference::yuy2FromNv12(black.data(), width, height)
                                           : reference::yuy2FromBottomUpBgr(black.data(), width, height);
}

// A graph of the camera and the sample sink, torn down in the right order.
class CaptureGraph {
public:
    ~CaptureGraph() { release(); }

    void release() {
        if (control) control->Stop();
        if (graph) {
            if (camera) graph->RemoveFilter(camera.get());
            if (sink) graph->RemoveFilter(sink.get());
        }
        control.reset();
        graph.reset();
        sink.reset();
        camera.reset();
    }

    // The camera, found by its friendly name.
    bool open(const std::u16string& friendlyName = kFriendlyName) {
        camera = bindCamera(friendlyName);
        return static_cast<bool>(camera);
    }

    // Sink accepting `accepted` (null: the first type offered), both in a new graph, connected.
    HRESULT connect(const AM_MEDIA_TYPE* accepted) {
        HRESULT hr = CreateSampleSink(accepted, &Collector::callback, &collector, sink.put());
        if (FAILED(hr)) return hr;
        hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.putVoid());
        if (FAILED(hr)) return hr;
        if (FAILED(hr = graph->AddFilter(camera.get(), u"Camera"))) return hr;
        if (FAILED(hr = graph->AddFilter(sink.get(), u"Sink"))) return hr;
        hr = graph->Connect(firstPin(camera.get()).get(), firstPin(sink.get()).get());
        if (FAILED(hr)) return hr;
        control = graph.as<IMediaControl>(IID_IMediaControl);
        return control ? S_OK : E_NOINTERFACE;
    }

    // Connects with the sink taking the camera's offered type of an output layout: its first
    // (the channel's own layout) or, for YUY2, its second.
    HRESULT connectAs(int outputFormat) {
        auto config = cameraPin().as<IAMStreamConfig>(IID_IAMStreamConfig);
        if (!config) return E_NOINTERFACE;
        OwnedType offered;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        HRESULT hr = config->GetStreamCaps(outputFormat == vcam::OutputFormatYUY2 ? 1 : 0, offered.put(),
                                           reinterpret_cast<BYTE*>(&caps));
        if (FAILED(hr)) return hr;
        const GUID& wanted = outputFormat == vcam::OutputFormatYUY2   ? MEDIASUBTYPE_YUY2
                             : outputFormat == vcam::OutputFormatNV12 ? MEDIASUBTYPE_NV12
                                                                      : MEDIASUBTYPE_RGB24;
        if (offered.type->subtype != wanted) return E_FAIL;
        return connect(offered.type);
    }

    ComPtr<IPin> cameraPin() { return firstPin(camera.get()); }

    ComPtr<IBaseFilter> camera;
    ComPtr<IBaseFilter> sink;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    Collector collector;
};

}  // namespace filtertest
