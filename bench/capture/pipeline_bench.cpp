// The capture pipeline end to end, with declared test cameras and the real capture-fed camera read
// by another process (hd_bench_receiver):
//  - latency from the return of ReadSample with a 1080p NV12 sample to the return of the
//    receiver's wait, next to the channel alone (scSendFrame to the receiver's wait);
//  - sustained rate of two 1080p MJPEG cameras at 60 fps, one active, for 10 s, next to the
//    rate the active camera delivers.
// Run inside a private /dev/shm; it declares its cameras in a configuration folder of its own.
#include "capture/hd_virtual_camera.h"
#include "capture/py_video_capture.h"
#include "platform/mfapi.h"
#include "tests/capture/engine_support.h"
#include "tests/kernel/child_process.h"

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// ReadSample return times by the sample's frame number (from its time stamp).
struct ReadTimes {
    std::mutex mutex;
    std::map<long long, int64_t> byFrame;
    double fps = 30;
    long reads = 0;
};
ReadTimes& readTimes() {
    static ReadTimes t;
    return t;
}

// A source reader that notes when each ReadSample returns, around the platform's own.
class TimedReader final : public IMFSourceReader {
public:
    explicit TimedReader(IMFSourceReader* inner) : inner_(inner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return inner_->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            inner_->Release();
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD s, BOOL* b) override { return inner_->GetStreamSelection(s, b); }
    HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD s, BOOL b) override { return inner_->SetStreamSelection(s, b); }
    HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD s, DWORD i, IMFMediaType** t) override {
        return inner_->GetNativeMediaType(s, i, t);
    }
    HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD s, IMFMediaType** t) override {
        return inner_->GetCurrentMediaType(s, t);
    }
    HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD s, DWORD* r, IMFMediaType* t) override {
        return inner_->SetCurrentMediaType(s, r, t);
    }
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID f, REFPROPVARIANT p) override {
        return inner_->SetCurrentPosition(f, p);
    }
    HRESULT STDMETHODCALLTYPE ReadSample(DWORD s, DWORD c, DWORD* a, DWORD* f, LONGLONG* ts, IMFSample** sample) override {
        const HRESULT hr = inner_->ReadSample(s, c, a, f, ts, sample);
        const int64_t at = nowNs();
        LONGLONG time = 0;
        if (SUCCEEDED(hr) && sample && *sample && SUCCEEDED((*sample)->GetSampleTime(&time))) {
            auto& t = readTimes();
            std::lock_guard<std::mutex> lock(t.mutex);
            t.byFrame[std::llround(double(time) * t.fps / 1e7)] = at;
            ++t.reads;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Flush(DWORD s) override { return inner_->Flush(s); }
    HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD s, REFGUID g, REFIID i, LPVOID* o) override {
        return inner_->GetServiceForStream(s, g, i, o);
    }
    HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD s, REFGUID g, PROPVARIANT* v) override {
        return inner_->GetPresentationAttribute(s, g, v);
    }

private:
    IMFSourceReader* inner_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

// The engine's calls of this function come here (the executable's definition comes first); the
// platform's is found behind it.
extern "C" HRESULT STDAPICALLTYPE MFCreateSourceReaderFromMediaSource(IMFMediaSource* source, IMFAttributes* attributes,
                                                                     IMFSourceReader** reader) {
    using Create = HRESULT(STDAPICALLTYPE*)(IMFMediaSource*, IMFAttributes*, IMFSourceReader**);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "MFCreateSourceReaderFromMediaSource"));
    IMFSourceReader* inner = nullptr;
    const HRESULT hr = real(source, attributes, &inner);
    if (FAILED(hr) || !inner) {
        *reader = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    *reader = new TimedReader(inner);
    return hr;
}

namespace {

enginetest::ConfigHome& home() {
    static enginetest::ConfigHome h;
    return h;
}

struct Sample {
    long long tag, drawn;
    int64_t woke;
};

std::vector<Sample> receive(ChildProcess& receiver) {
    std::vector<Sample> out;
    for (std::string line; (line = receiver.readLine(60)) != "done" && !line.empty();) {
        std::istringstream in(line);
        std::string n;
        Sample s{};
        in >> n >> s.tag >> s.drawn >> s.woke;
        out.push_back(s);
    }
    return out;
}

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) {
        state.SkipWithError("no frames matched");
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, size_t(ms.size() * 0.99))];
    state.counters["max_ms"] = ms.back();
    state.counters["frames"] = double(ms.size());
}

constexpr int kLatencyFrames = 300;

// Baseline: the channel alone, a sender thread calling scSendFrame at 30 fps.
void ChannelLatency(benchmark::State& state) {
    for (auto _ : state) {
        void* camera = scCreateCamera(W, H, 30.0f, 1);
        if (!camera) {
            state.SkipWithError("camera not created");
            return;
        }
        ChildProcess receiver({HD_BENCH_RECEIVER, "latency", std::to_string(kLatencyFrames)});
        if (receiver.readLine(10) != "open") state.SkipWithError("receiver did not open");
        std::vector<uint8_t> frame(size_t(W) * H * 3 / 2, 16);
        std::map<long long, int64_t> sent;
        for (long long n = 1; n <= kLatencyFrames + 20; ++n) {
            std::memcpy(frame.data(), &n, sizeof n);
            sent[n] = nowNs();
            scSendFrame(camera, frame.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        std::vector<double> ms;
        for (const auto& s : receive(receiver))
            if (sent.count(s.tag)) ms.push_back((s.woke - sent[s.tag]) / 1e6);
        scDeleteCamera(camera);
        receiver.wait();
        report(state, ms);
    }
}

// The engine: ReadSample's return for a 1080p NV12 sample to the receiver's wait.
void CaptureLatency(benchmark::State& state) {
    home().declare("lat", enginetest::cameraJson("lat", {{"NV12", W, H, 30}}, 0));
    readTimes().fps = 30;
    for (auto _ : state) {
        PyVideoCapture capture;
        if (!capture.start(enginetest::wide("test:lat"), {}, W, H, 30, enginetest::wide("NV12"), 1)) {
            state.SkipWithError("start failed");
            return;
        }
        ChildProcess receiver({HD_BENCH_RECEIVER, "latency", std::to_string(kLatencyFrames)});
        if (receiver.readLine(10) != "open") state.SkipWithError("receiver did not open");
        const auto samples = receive(receiver);
        capture.stop();
        receiver.wait();
        std::vector<double> ms;
        std::lock_guard<std::mutex> lock(readTimes().mutex);
        for (const auto& s : samples) {
            auto it = readTimes().byFrame.find(s.drawn);
            if (it != readTimes().byFrame.end()) ms.push_back((s.woke - it->second) / 1e6);
        }
        report(state, ms);
    }
}

constexpr double kRateSeconds = 10;

// Two 1080p MJPEG cameras at 60 fps, camera 0 active; frames reaching the receiver per second,
// next to the reads of the active camera in the same period (its delivered rate).
void SustainedTwoMjpeg60(benchmark::State& state) {
    home().declare("m0", enginetest::cameraJson("m0", {{"MJPG", W, H, 60}}, 0));
    home().declare("m1", enginetest::cameraJson("m1", {{"MJPG", W, H, 60}}, 3));
    readTimes().fps = 60;
    for (auto _ : state) {
        PyVideoCapture capture;
        if (!capture.start(enginetest::wide("test:m0"), enginetest::wide("test:m1"), W, H, 60,
                           enginetest::wide("MJPEG"), 0)) {
            state.SkipWithError("start failed");
            return;
        }
        ChildProcess receiver({HD_BENCH_RECEIVER, "rate", std::to_string(kRateSeconds)});
        if (receiver.readLine(10) != "open") state.SkipWithError("receiver did not open");
        long readsBefore;
        {
            std::lock_guard<std::mutex> lock(readTimes().mutex);
            readsBefore = readTimes().reads;
        }
        const std::string line = receiver.readLine(kRateSeconds + 10);
        long readsAfter;
        {
            std::lock_guard<std::mutex> lock(readTimes().mutex);
            readsAfter = readTimes().reads;
        }
        capture.stop();
        receiver.wait();
        const double frames = line.rfind("frames ", 0) == 0 ? std::atof(line.c_str() + 7) : 0;
        state.counters["received_fps"] = frames / kRateSeconds;
        // Both cameras' reads are counted: the active one's are half of them.
        state.counters["camera_fps"] = (readsAfter - readsBefore) / 2.0 / kRateSeconds;
    }
}

}  // namespace

BENCHMARK(ChannelLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CaptureLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SustainedTwoMjpeg60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

