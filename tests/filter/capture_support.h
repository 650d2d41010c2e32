// The consumer side of the end-to-end tests: the camera found through the device category, put
// into a filter graph with the sample sink, and every received sample recorded.
#pragma once

#include "platform/dshow/sink.h"
#include "tests/filter/filter_test_support.h"
#include "vcam/frame_buffer.h"

#include <condition_variable>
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

// Tells which of a test sender's frames a sample holds, in an output layout, plain or dimmed.
class FrameMatcher {
public:
    FrameMatcher(int width, int height, int format, int outputFormat)
        : width_(width), height_(height), format_(format), output_(outputFormat) {}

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
        std::vector<uint8_t> out(frameBytes());
        vcam::convertFrame(source.data(), format_, out.data(), output_, width_, height_);
        return plain_.emplace(n, std::move(out)).first->second;
    }

    // The dimmed image: luma (and every RGB byte) to a quarter; NV12 chroma 128; YUY2 chroma kept.
    std::vector<uint8_t> dimmed(uint32_t n) {
        std::vector<uint8_t> d = expected(n);
        const size_t luma = size_t(width_) * height_;
        for (size_t i = 0; i < d.size(); ++i) {
            if (output_ == vcam::OutputFormatYUY2)
                d[i] = (i % 2 == 0) ? uint8_t(d[i] >> 2) : d[i];
            else if (output_ == vcam::OutputFormatNV12)
                d[i] = i < luma ? uint8_t(d[i] >> 2) : uint8_t(128);
            else
                d[i] = uint8_t(d[i] >> 2);
        }
        return d;
    }

    // The frame number in [first, last] whose image (dimmed or not) the sample holds.
    std::optional<uint32_t> identify(const std::vector<uint8_t>& data, uint32_t first, uint32_t last,
                                     bool dim = false) {
        if (data.size() != frameBytes()) return std::nullopt;
        for (uint32_t n = first; n <= last; ++n) {
            if (dim ? data == dimmed(n) : data == expected(n)) return n;
        }
        return std::nullopt;
    }

private:
    int width_, height_, format_, output_;
    std::map<uint32_t, std::vector<uint8_t>> plain_;
};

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

    ComPtr<IPin> cameraPin() { return firstPin(camera.get()); }

    ComPtr<IBaseFilter> camera;
    ComPtr<IBaseFilter> sink;
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    Collector collector;
};

}  // namespace filtertest
