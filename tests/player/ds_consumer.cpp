// A capture program's view of the stream-fed camera, in a process of its own: "VYX HD Webcam"
// found through the system device enumerator, bound, connected in its first offered type to a
// sample sink and run for a given time. Logs
//   type WIDTH HEIGHT BITS        the connected video type
//   sample NS LENGTH CHECKSUM     every sample received (NS: monotonic nanoseconds)
// and "end" when it stops. The registry store comes from the environment (XDG_CONFIG_HOME).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/filter/capture_support.h"

using namespace filtertest;

namespace {

FILE* g_log = nullptr;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void on_sample(void*, const SampleSinkFrame* frame) {
    uint64_t sum = 0;
    for (LONG i = 0; i < frame->length; i += 7) sum += frame->data[i] * static_cast<uint64_t>(i % 251 + 1);
    std::fprintf(g_log, "sample %lld %ld %llu\n", now_ns(), static_cast<long>(frame->length),
                 static_cast<unsigned long long>(sum));
    std::fflush(g_log);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    g_log = std::fopen(argv[1], "w");
    if (!g_log) return 1;
    const double seconds = std::atof(argv[2]);
    if (CoInitialize(nullptr) != S_OK) return 2;
    int rc = 0;
    {
        ComPtr<IBaseFilter> camera = bindCamera();
        ComPtr<IBaseFilter> sink;
        ComPtr<IGraphBuilder> graph;
        ComPtr<IMediaControl> control;
        HRESULT hr = camera ? S_OK : E_FAIL;
        if (SUCCEEDED(hr)) hr = CreateSampleSink(nullptr, &on_sample, nullptr, sink.put());
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.putVoid());
        if (SUCCEEDED(hr)) hr = graph->AddFilter(camera.get(), u"Camera");
        if (SUCCEEDED(hr)) hr = graph->AddFilter(sink.get(), u"Sink");
        if (SUCCEEDED(hr)) hr = graph->Connect(firstPin(camera.get()).get(), firstPin(sink.get()).get());
        if (SUCCEEDED(hr)) {
            AM_MEDIA_TYPE mt{};
            if (SUCCEEDED(firstPin(sink.get())->ConnectionMediaType(&mt)) && mt.pbFormat) {
                const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
                std::fprintf(g_log, "type %ld %ld %d\n", static_cast<long>(info->bmiHeader.biWidth),
                             static_cast<long>(info->bmiHeader.biHeight), info->bmiHeader.biBitCount);
                std::fflush(g_log);
            }
            FreeMediaType(mt);
            control = graph.as<IMediaControl>(IID_IMediaControl);
            hr = control ? control->Run() : E_NOINTERFACE;
        }
        if (FAILED(hr)) {
            std::fprintf(g_log, "failed 0x%08X\n", static_cast<unsigned>(hr));
            rc = 3;
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            control->Stop();
        }
        if (graph) {
            graph->RemoveFilter(camera.get());
            graph->RemoveFilter(sink.get());
        }
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    std::fprintf(g_log, "end\n");
    std::fclose(g_log);
    return rc;
}
