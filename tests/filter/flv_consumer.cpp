// A consuming process for the filter tests: the camera found through the device category, put into
// a graph with the sample sink in its own first type, and every sample reported on standard output.
//
//   flv_consumer <width> <height> <format of the test senders>
//
// Prints "running" once the graph runs (or "failed <step>"), then one line per sample:
//   <steady clock in ns> plain|dim|empty|other <frame number>
// (plain: a test sender's numbered frame; dim: one dimmed). A line "exit" on standard input (or
// its end) stops the graph; the last line is "end".
#include "tests/filter/capture_support.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>

using namespace filtertest;

namespace {

struct Reporter {
    explicit Reporter(FrameMatcher m) : matcher(std::move(m)) {}

    FrameMatcher matcher;
    std::mutex lock;
    uint32_t lastPlain = 0;

    static void callback(void* context, const SampleSinkFrame* frame) {
        auto* self = static_cast<Reporter*>(context);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const std::vector<uint8_t> data(frame->data, frame->data + frame->length);
        std::lock_guard<std::mutex> guard(self->lock);
        const char* kind = "other";
        uint32_t n = 0;
        if (data.empty()) {
            kind = "empty";
        } else if (data.size() >= 4) {
            // The channel's own layout starts with the frame number.
            const uint32_t claimed = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                     uint32_t(data[3]) << 24;
            if (self->matcher.identify(data, claimed, claimed)) {
                kind = "plain";
                n = claimed;
                self->lastPlain = claimed;
            } else {
                const uint32_t from = self->lastPlain > 2 ? self->lastPlain - 2 : 0;
                if (auto dimmed = self->matcher.identify(data, from, self->lastPlain + 8, true)) {
                    kind = "dim";
                    n = *dimmed;
                }
            }
        }
        std::printf("%" PRId64 " %s %u\n",
                    int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), kind, n);
        std::fflush(stdout);
    }
};

int fail(const char* step) {
    std::printf("failed %s\n", step);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("arguments");
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), format = std::atoi(argv[3]);
    // The sink takes the camera's first type: the channel's own layout.
    Reporter reporter(FrameMatcher(width, height, format, format == 1 ? vcam::OutputFormatNV12
                                                                      : vcam::OutputFormatRGB24));
    if (FAILED(CoInitialize(nullptr))) return fail("CoInitialize");
    int status = 0;
    {
        ComPtr<IBaseFilter> camera = bindCamera();
        ComPtr<IBaseFilter> sink;
        ComPtr<IGraphBuilder> graph;
        ComPtr<IMediaControl> control;
        if (!camera) return fail("bind");
        if (FAILED(CreateSampleSink(nullptr, &Reporter::callback, &reporter, sink.put()))) return fail("sink");
        if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                    graph.putVoid())))
            return fail("graph");
        if (FAILED(graph->AddFilter(camera.get(), u"Camera")) || FAILED(graph->AddFilter(sink.get(), u"Sink")) ||
            FAILED(graph->Connect(firstPin(camera.get()).get(), firstPin(sink.get()).get())))
            return fail("connect");
        control = graph.as<IMediaControl>(IID_IMediaControl);
        if (!control || FAILED(control->Run())) return fail("run");
        std::printf("running\n");
        std::fflush(stdout);

        std::string line;
        while (std::getline(std::cin, line) && line != "exit") {
        }
        if (FAILED(control->Stop())) status = 2;
        graph->RemoveFilter(camera.get());
        graph->RemoveFilter(sink.get());
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    std::lock_guard<std::mutex> guard(reporter.lock);
    std::printf("end\n");
    std::fflush(stdout);
    return status;
}
