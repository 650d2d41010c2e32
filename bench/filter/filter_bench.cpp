// The camera filter at 1920 x 1080 NV12 from a sender in another process (bench_sender), as a
// capture program receives it (device category, filter graph, sample sink), against a bare
// receiver endpoint in the same process doing only waitForFrame + copyLatestFrame:
//   - latency from the return of scSendFrameFlv in the sender to the sink's callback;
//   - the consumer process's CPU time per delivered frame, NV12 and YUY2 output.
// Needs the stream-fed camera's channel for itself (no other sender or receiver of this user).
#include "platform/com/objidl.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/mtype.h"
#include "platform/dshow/sink.h"
#include "vcam/frame_buffer.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures a DirectShow camera graph against a plain channel reader, with the frames coming from a
// child process. Sender writes a command into a pipe and reads back the send time of each frame
// number; Arrivals stores arrival times under the number found in the picture, and latencies joins
// the two. Both benchmarks keep one order: Environment registers the camera, Sender starts, a
// consumer runs, send blocks until the burst is reported, settle waits for the last deliveries,
// and the consumer stops. The reader and the graph live in separate scopes, so that neither uses
// CPU time while the other is measured.
constexpr int kWidth = 1920, kHeight = 1080, kFormat = 1;  // NV12 sender
constexpr int kFrames = 240;
constexpr const char* kFps = "60";

// CLOCK_MONOTONIC is one clock for the whole machine, so a time taken here can be subtracted from
// one that the sender process took.
int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sums the CPU time of all threads of this process, so the work of delivering threads counts and
// that of the sender process does not.
int64_t processCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Holds one COM reference and does not call AddRef: the pointer that a call stores through put()
// or p is already counted, and the destructor gives that count back.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T* operator->() const { return p; }
    void** put() {
        reset();
        return reinterpret_cast<void**>(&p);
    }
};

// The sending process, driven through its standard input.
class Sender {
public:
    // O_CLOEXEC closes the original pipe ends at exec, while the copies that dup2 makes as 0 and 1
    // stay open. If a pipe cannot be made, the descriptors stay -1; poll ignores a negative one,
    // so line() times out and returns an empty string.
    Sender() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(BENCH_SENDER, BENCH_SENDER, std::to_string(kWidth).c_str(), std::to_string(kHeight).c_str(), kFps,
                  std::to_string(kFormat).c_str(), static_cast<char*>(nullptr));
            // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from
            // the parent, which then sees the end of the pipe.
            _exit(127);
        }
        // The parent drops the child's ends; with out[1] still open here, read would not report
        // the end of the stream after the sender dies.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Sender() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            // SIGKILL ends the sender even in the middle of a burst, so waitpid returns soon and
            // leaves no zombie.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // Returns the next line without its newline, or an empty string on time-out, end of stream or
    // error. One read can bring several lines: after "t 1 5\nt 2 9\ndo" two calls are served from
    // buffer_, and the third reads on for the rest of "done". The time-out applies to each wait
    // for data, not to the whole line.
    std::string line(int timeoutMs = 30000) {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return {};
            char chunk[65536];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, size_t(n));
        }
    }
    // Sends `count` frames; the return time of each scSendFrameFlv by frame number.
    std::map<uint32_t, int64_t> send(int count) {
        std::string command = "send " + std::to_string(count) + "\n";
        if (write(in_, command.data(), command.size()) < 0) return {};
        std::map<uint32_t, int64_t> returned;
        // The sender reports after the whole burst, so the first line() waits for all frames to go
        // out; a burst longer than its time-out gives an empty map.
        for (std::string l = line(); !l.empty() && l != "done"; l = line()) {
            std::istringstream words(l);
            std::string t;
            uint32_t n;
            int64_t ns;
            words >> t >> n >> ns;
            returned[n] = ns;
        }
        return returned;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// Arrival time by frame number, filled on the delivering thread.
struct Arrivals {
    // Guards seen, which the delivering thread extends while the benchmark thread polls size().
    std::mutex mutex;
    std::vector<std::pair<uint32_t, int64_t>> seen;
    void add(const uint8_t* data) {
        // Taken before the lock, so that waiting for the mutex does not count as latency.
        const int64_t t = nowNs();
        uint32_t n;
        std::memcpy(&n, data, sizeof n);
        std::lock_guard<std::mutex> guard(mutex);
        seen.emplace_back(n, t);
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen.size();
    }
};

struct Latency {
    // Stay zero when nothing matched, so read them together with matched.
    double medianMs = 0, p99Ms = 0;
    size_t matched = 0;
};

Latency latencies(const std::map<uint32_t, int64_t>& returned, Arrivals& arrivals) {
    std::vector<double> ms;
    std::lock_guard<std::mutex> guard(arrivals.mutex);
    for (auto& [n, t] : arrivals.seen) {
        // The sender's numbers run on from burst to burst: after 1 to 240 the next burst has 241
        // to 480. An old picture still in the channel therefore finds no entry and is left out. A
        // frame that arrives twice adds two values.
        auto it = returned.find(n);
        if (it != returned.end()) ms.push_back(double(t - it->second) / 1e6);
    }
    Latency l;
    l.matched = ms.size();
    if (ms.empty()) return l;
    std::sort(ms.begin(), ms.end());
    l.medianMs = ms[ms.size() / 2];
    // With 240 values the index is 237 (240 * 0.99 = 237.6, cut off), so two values lie above it;
    // the median is index 120.
    l.p99Ms = ms[std::min(ms.size() - 1, size_t(ms.size() * 0.99))];
    return l;
}

// A receiver endpoint of this process alone, copying each new frame (the baseline).
struct BareReceiver {
    std::atomic<bool> stop{false};
    std::thread thread;
    Arrivals arrivals;
    std::atomic<int64_t> delivered{0};

    // finish() must run before the object goes away: the thread uses its members, and destroying a
    // joinable std::thread terminates the program.
    void start(int outputFormat) {
        thread = std::thread([this, outputFormat] {
            vcam::FrameBuffer channel = vcam::FrameBuffer::open();
            // Two bytes per pixel is what YUY2 needs, 4147200 bytes; NV12 takes 3110400 of them.
            std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 2);
            uint64_t counter = 0;
            channel.copyLatestFrame(frame.data(), &counter, outputFormat);  // what is there already
            while (!stop) {
                // The time-out brings the loop back to the stop test when no frames come; without
                // it finish() could wait in join for ever.
                if (!channel.waitForFrame(counter, 0.5f)) break;
                uint64_t before = counter;
                channel.copyLatestFrame(frame.data(), &counter, outputFormat);
                if (counter == before) continue;  // time-out, no new frame
                ++delivered;
                // The number is readable in NV12 alone, where the first four bytes are the first
                // four luma bytes. YUY2 puts chroma between them, so there just delivered counts.
                if (outputFormat == vcam::OutputFormatNV12) arrivals.add(frame.data());
            }
        });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

void sampleArrived(void* context, const SampleSinkFrame* frame) {
    // The context must be a pointer to exactly this pair type, as context_ is.
    auto* self = static_cast<std::pair<Arrivals*, std::atomic<int64_t>*>*>(context);
    if (frame->length <= 0) return;
    ++*self->second;
    if (frame->mediaType && frame->mediaType->subtype == MEDIASUBTYPE_NV12) self->first->add(frame->data);
}

// The camera in a graph with a sink, connected in one output layout (index of GetStreamCaps).
class CameraGraph {
public:
    // Each failure returns early and leaves ready_ false. The sink gets the address of context_,
    // which points to arrivals and delivered, so the object must stay where it is while the graph
    // runs.
    explicit CameraGraph(int capsIndex) : context_(&arrivals, &delivered) {
        Ref<ICreateDevEnum> devices;
        Ref<IEnumMoniker> monikers;
        // CreateClassEnumerator answers an empty category with S_FALSE, a success code, and no
        // enumerator; hence the comparison with S_OK.
        if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                    devices.put())) ||
            devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers.p, 0) != S_OK)
            return;
        for (;;) {
            Ref<IMoniker> moniker;
            ULONG fetched = 0;
            if (monikers->Next(1, &moniker.p, &fetched) != S_OK) break;
            Ref<IPropertyBag> bag;
            if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put()))) continue;
            VARIANT name;
            VariantInit(&name);
            bool ours = SUCCEEDED(bag->Read(u"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
                        std::u16string(name.bstrVal) == u"VYX HD Webcam";
            VariantClear(&name);
            if (ours && SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, camera_.put()))) break;
        }
        if (!camera_.p) return;
        Ref<IPin> output = firstPin(camera_.p);
        Ref<IAMStreamConfig> config;
        if (!output.p || FAILED(output->QueryInterface(IID_IAMStreamConfig, config.put()))) return;
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps;
        if (config->GetStreamCaps(capsIndex, &type, reinterpret_cast<BYTE*>(&caps)) != S_OK) return;
        HRESULT hr = CreateSampleSink(type, &sampleArrived, &context_, &sink_.p);
        // Frees what GetStreamCaps allocated before hr is tested, so that both outcomes release
        // it.
        DeleteMediaType(type);
        if (FAILED(hr) ||
            FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph_.put())))
            return;
        // Connect works on pins of filters that are already in the graph, so both are added first.
        graph_->AddFilter(camera_.p, u"Camera");
        graph_->AddFilter(sink_.p, u"Sink");
        Ref<IPin> input = firstPin(sink_.p);
        if (FAILED(graph_->Connect(output.p, input.p))) return;
        if (FAILED(graph_->QueryInterface(IID_IMediaControl, control_.put()))) return;
        ready_ = true;
    }
    ~CameraGraph() {
        // Stopping comes first, so that samples no longer flow when the filters are removed and
        // the members behind context_ are destroyed.
        if (control_.p) control_->Stop();
        if (graph_.p) {
            graph_->RemoveFilter(camera_.p);
            graph_->RemoveFilter(sink_.p);
        }
    }
    bool ready() const { return ready_; }
    // Call only when ready() is true; control_ can be null otherwise.
    bool run() { return SUCCEEDED(control_->Run()); }
    void stop() { control_->Stop(); }

    Arrivals arrivals;
    std::atomic<int64_t> delivered{0};

private:
    // Takes the first pin in the filter's order without looking at its direction; the result holds
    // null if there is none.
    static Ref<IPin> firstPin(IBaseFilter* filter) {
        Ref<IPin> pin;
        Ref<IEnumPins> pins;
        ULONG fetched = 0;
        if (SUCCEEDED(filter->EnumPins(&pins.p))) pins->Next(1, &pin.p, &fetched);
        return pin;
    }

    std::pair<Arrivals*, std::atomic<int64_t>*> context_;
    Ref<IBaseFilter> camera_, sink_;
    Ref<IGraphBuilder> graph_;
    Ref<IMediaControl> control_;
    bool ready_ = false;
};

// A registry store of the benchmark's own, with the camera registered in it, and COM.
class Environment {
public:
    Environment() {
        char pattern[] = "/tmp/vyx-filter-bench-XXXXXX";
        home_ = mkdtemp(pattern) ? pattern : "/tmp";
        // Set before the fork, so that the registering child, this process and a later sender
        // inherit the same directory.
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        const pid_t child = fork();
        if (child == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, 1);
            execl(BENCH_REGSVR, BENCH_REGSVR, BENCH_FLVCAM_LIBRARY, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // False as well when the child was killed by a signal or exec failed with 127.
        registered_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Done even after a failed registration, so that CoUninitialize in the destructor has its
        // counterpart.
        CoInitialize(nullptr);
    }
    ~Environment() {
        CoFreeUnusedLibraries();
        CoUninitialize();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    bool registered() const { return registered_; }

private:
    std::string home_;
    bool registered_ = false;
};

// Waits until `count` reports `expected` or a second passes without a change.
template <class Count>
void settle(Count count, int64_t expected) {
    int64_t last = -1;
    // A hundred unchanged polls of 10 ms make the second; a change sets quiet back to 0. If 238 of
    // 240 frames arrive, it returns after that second without reporting the gap.
    for (int quiet = 0; quiet < 100 && count() < expected;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int64_t now = count();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

void BM_Latency1080pNV12(benchmark::State& state) {
    Environment environment;
    if (!environment.registered()) return state.SkipWithError("registration failed");
    Sender sender;
    if (sender.line() != "ready") return state.SkipWithError("no sender");
    Latency bare, filter;
    for (auto _ : state) {
        const int64_t start = nowNs();
        {
            BareReceiver receiver;
            receiver.start(vcam::OutputFormatNV12);
            // Gives the new thread time to open the channel and pass over the picture already
            // there before the burst begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto returned = sender.send(kFrames);
            settle([&] { return int64_t(receiver.arrivals.size()); }, kFrames);
            receiver.finish();
            bare = latencies(returned, receiver.arrivals);
        }
        {
            CameraGraph graph(0);
            if (!graph.ready() || !graph.run()) return state.SkipWithError("camera graph failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto returned = sender.send(kFrames);
            // One more than was sent, because the graph may deliver an earlier picture first;
            // counting just 240 could then stop before the last frame. Without such a picture the
            // quiet second ends the wait.
            settle([&] { return int64_t(graph.arrivals.size()); }, kFrames + 1);
            graph.stop();
            filter = latencies(returned, graph.arrivals);
        }
        state.SetIterationTime(double(nowNs() - start) / 1e9);
    }
    state.counters["filter_median_ms"] = filter.medianMs;
    state.counters["filter_p99_ms"] = filter.p99Ms;
    state.counters["filter_frames"] = double(filter.matched);
    state.counters["receiver_median_ms"] = bare.medianMs;
    state.counters["receiver_p99_ms"] = bare.p99Ms;
    state.counters["receiver_frames"] = double(bare.matched);
}

// CPU time of this whole process per delivered frame while the sender sends at 60 fps.
void BM_CpuPerFrame1080p(benchmark::State& state) {
    const int outputFormat = int(state.range(0));
    Environment environment;
    if (!environment.registered()) return state.SkipWithError("registration failed");
    Sender sender;
    if (sender.line() != "ready") return state.SkipWithError("no sender");
    double bareUs = 0, filterUs = 0;
    for (auto _ : state) {
        const int64_t start = nowNs();
        {
            BareReceiver receiver;
            receiver.start(outputFormat);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Read after the start-up pause, to leave thread and channel set-up out. The polling
            // in settle and the parsing in send are counted, here and in the graph half alike.
            const int64_t cpu0 = processCpuNs();
            const int64_t frames0 = receiver.delivered;
            sender.send(kFrames);
            settle([&] { return receiver.delivered - frames0; }, kFrames);
            const int64_t cpu = processCpuNs() - cpu0;
            const int64_t frames = receiver.delivered - frames0;
            receiver.finish();
            // Nanoseconds to microseconds per frame: 480000000 ns over 240 frames gives 2000.
            // Without frames the result is 0 instead of a division by zero.
            bareUs = frames ? double(cpu) / 1e3 / double(frames) : 0;
        }
        {
            CameraGraph graph(outputFormat == vcam::OutputFormatYUY2 ? 1 : 0);
            if (!graph.ready() || !graph.run()) return state.SkipWithError("camera graph failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t cpu0 = processCpuNs();
            const int64_t frames0 = graph.delivered;
            sender.send(kFrames);
            // No extra frame is needed here, since frames0 already takes off what came before the
            // burst.
            settle([&] { return graph.delivered - frames0; }, kFrames);
            // Read before stop(), so that taking the graph down is not charged to the frames.
            const int64_t cpu = processCpuNs() - cpu0;
            const int64_t frames = graph.delivered - frames0;
            graph.stop();
            filterUs = frames ? double(cpu) / 1e3 / double(frames) : 0;
        }
        state.SetIterationTime(double(nowNs() - start) / 1e9);
    }
    state.SetLabel(outputFormat == vcam::OutputFormatYUY2 ? "YUY2" : "NV12");
    state.counters["filter_cpu_us_per_frame"] = filterUs;
    state.counters["copy_cpu_us_per_frame"] = bareUs;
    state.counters["ratio"] = bareUs > 0 ? filterUs / bareUs : 0;
}

}  // namespace

// The manual time covers both halves, pauses included; the results are in the counters.
BENCHMARK(BM_Latency1080pNV12)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuPerFrame1080p)
    ->Arg(vcam::OutputFormatNV12)
    ->Arg(vcam::OutputFormatYUY2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

