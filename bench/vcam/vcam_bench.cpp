// Frame channel throughput, conversion cost, cross-process latency and pacing accuracy, each next
// to its baseline.
#include "platform/windows.h"
#include "tests/kernel/child_process.h"
#include "vcam/frame_buffer.h"
#include "vcam/sender.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Both dimensions are even, so the halved chroma sizes come out whole: one I420 chroma plane is
// 1920 * 1080 / 4 = 518,400 bytes.
constexpr int kWidth = 1920, kHeight = 1080;
// Its own names, so the throughput runs do not meet a camera of the user.
constexpr vcam::ChannelNames kBenchChannel = {"vyx bench/NamedMutex", "vyx bench/SharedMemory"};

// Format 1 takes 3/2 bytes per pixel (3,110,400 bytes), any other value 3 bytes (6,220,800). Both
// factors are doubled and the halving comes last, so integer division loses nothing.
size_t frameBytes(int format) { return static_cast<size_t>(kWidth) * kHeight * (format == 1 ? 3 : 6) / 2; }

// Fills the frame with a fixed pattern, so that runs work on the same data. The shifted term moves
// the pattern on by one every 2048 bytes, without which it would repeat every 256: byte 0 is 0,
// byte 2048 is 1.
std::vector<uint8_t> testFrame(size_t bytes) {
    std::vector<uint8_t> frame(bytes);
    for (size_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    return frame;
}

// The performance counter is common to all processes of the machine, which lets
// BM_CrossProcessLatency subtract a tick taken here from one printed by the receiver.
int64_t ticksNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Expects a difference of two ticksNow() values. At a frequency of 10,000,000 per second, 25,000
// ticks give 2.5 ms; the arithmetic is in double, so fractions survive.
double ticksToMs(int64_t ticks) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(f.QuadPart);
}

// Nearest-rank percentile, without interpolation: for 150 values and p = 0.99 the rank is
// ceil(148.5) = 149, index 148 after sorting. The vector is taken by value because it is sorted
// here. An empty one gives 0, so a counter of 0 can also mean that there were no samples.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// The two copies a frame makes on its way, into a slot and out of it.
void twoMemcpy(const std::vector<uint8_t>& source, std::vector<uint8_t>& slot, std::vector<uint8_t>& destination) {
    // Both targets must already hold at least source.size() bytes.
    std::memcpy(slot.data(), source.data(), source.size());
    std::memcpy(destination.data(), slot.data(), source.size());
    // Nothing reads the result, so these two calls make the compiler treat it as used; otherwise
    // it could drop the copies.
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
}

// The conversion to YUY2 by libyuv's calls alone (through I420), on buffers of its own but the
// caller's source frame.
class BareLibyuv {
public:
    // Keeps a reference to the source, not a copy: the vector must outlive this object and hold a
    // full frame of the given format.
    BareLibyuv(const std::vector<uint8_t>& source, int format) : source_(source), format_(format) {}

    void operator()() {
        // The three planes lie back to back in one buffer: Y at 0, U at 2,073,600, V at 2,592,000,
        // ending at 3,110,400, the size of planes_.
        uint8_t* y = planes_.data();
        uint8_t* u = y + kWidth * kHeight;
        uint8_t* v = u + kWidth * kHeight / 4;
        const int hw = kWidth / 2;
        // Format 0 is read with a negative height, which tells libyuv to flip the picture
        // vertically; format 1 keeps its row order.
        if (format_ == 0)
            libyuv::RGB24ToI420(source_.data(), kWidth * 3, y, kWidth, u, hw, v, hw, kWidth, -kHeight);
        else
            libyuv::NV12ToI420(source_.data(), kWidth, source_.data() + kWidth * kHeight, kWidth, y, kWidth, u, hw, v,
                               hw, kWidth, kHeight);
        // Both formats share this second step. A YUY2 row takes two bytes per pixel, hence the
        // stride of 3840.
        libyuv::I420ToYUY2(y, kWidth, u, hw, v, hw, yuy2_.data(), kWidth * 2, kWidth, kHeight);
        benchmark::DoNotOptimize(yuy2_.data());
    }

private:
    const std::vector<uint8_t>& source_;
    const int format_;
    // The work buffers are allocated once with the object, so the timed calls contain no
    // allocation.
    std::vector<uint8_t> planes_ = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    std::vector<uint8_t> yuy2_ = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 2);
};

// Baseline: the two copies alone.
void BM_TwoMemcpy(benchmark::State& state) {
    const size_t bytes = frameBytes(static_cast<int>(state.range(0)));
    std::vector<uint8_t> source = testFrame(bytes), slot(bytes), destination(bytes);
    for (auto _ : state) twoMemcpy(source, slot, destination);
    // Counts a frame once per iteration although it is copied twice, as the channel run does, so
    // the two throughput figures compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The same two copies into and out of two slots taken in turn, as the channel's double buffer does:
// shows how much of the difference is the larger working set rather than the channel.
void BM_TwoMemcpyTwoSlots(benchmark::State& state) {
    const size_t bytes = frameBytes(static_cast<int>(state.range(0)));
    std::vector<uint8_t> source = testFrame(bytes), slots(2 * bytes), destination(bytes);
    size_t slot = 0;
    for (auto _ : state) {
        // Alternates between 1 and 0, so each iteration touches the half of the buffer that the
        // previous one left alone.
        slot ^= 1;
        std::memcpy(slots.data() + slot * bytes, source.data(), bytes);
        std::memcpy(destination.data(), slots.data() + slot * bytes, bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Sender and receiver live in one thread here, so each read directly follows its write and no
// waiting or wake-up is measured. That part is left to BM_CrossProcessLatency.
void BM_WriteFrameCopyLatestFrame(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    const size_t bytes = frameBytes(format);
    // The channel is created first so that the receiver has something to open; a null header on
    // either side means the run cannot take place.
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(kWidth, kHeight, 30, format, kBenchChannel);
    vcam::FrameBuffer receiver = vcam::FrameBuffer::open(kBenchChannel);
    if (!sender.header() || !receiver.header()) {
        state.SkipWithError("channel unavailable");
        return;
    }
    std::vector<uint8_t> source = testFrame(bytes), destination(bytes);
    // Asks for the layout that matches the stored format, so the destination needs the same number
    // of bytes as the source.
    const int output = format == 1 ? vcam::OutputFormatNV12 : vcam::OutputFormatRGB24;
    uint64_t counter = 0;
    for (auto _ : state) {
        sender.writeFrame(source.data());
        receiver.copyLatestFrame(destination.data(), &counter, output);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Baseline: the libyuv calls alone on the same buffers.
void BM_BareLibyuv(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    std::vector<uint8_t> source = testFrame(frameBytes(format));
    // Declared after source, so it is destroyed first and its reference never dangles.
    BareLibyuv convert(source, format);
    for (auto _ : state) convert();
}

// The candidate to BM_BareLibyuv: the same source pattern and size, but through convertFrame.
void BM_ConvertFrameToYuy2(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    std::vector<uint8_t> source = testFrame(frameBytes(format));
    std::vector<uint8_t> yuy2(static_cast<size_t>(kWidth) * kHeight * 2);
    for (auto _ : state) {
        vcam::convertFrame(source.data(), format, yuy2.data(), vcam::OutputFormatYUY2, kWidth, kHeight);
        benchmark::DoNotOptimize(yuy2.data());
    }
}

// The pairs above once more, the candidate and its baseline taken in turn within each iteration, so
// that load from elsewhere on the machine hits both alike; reports the medians and their ratio.
template <typename Candidate, typename Baseline>
void runPaired(benchmark::State& state, Candidate candidate, Baseline baseline) {
    std::vector<double> a, b;
    for (auto _ : state) {
        int64_t t0 = ticksNow();
        candidate();
        // This one reading ends the candidate's interval and starts the baseline's. The results
        // are stored only after the third reading, so vector growth falls outside both intervals.
        int64_t t1 = ticksNow();
        baseline();
        int64_t t2 = ticksNow();
        a.push_back(ticksToMs(t1 - t0));
        b.push_back(ticksToMs(t2 - t1));
    }
    // Medians keep a few interrupted iterations from moving the result.
    double ma = percentile(a, 0.5), mb = percentile(b, 0.5);
    state.counters["candidate_us"] = ma * 1000;
    state.counters["baseline_us"] = mb * 1000;
    // Above 1 the candidate is slower: 3 ms against 2 ms gives 1.5. A baseline median of 0 reports
    // 0 instead of dividing by it.
    state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

void BM_PairedWriteCopyVsTwoMemcpy(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    const size_t bytes = frameBytes(format);
    vcam::FrameBuffer sender = vcam::FrameBuffer::create(kWidth, kHeight, 30, format, kBenchChannel);
    vcam::FrameBuffer receiver = vcam::FrameBuffer::open(kBenchChannel);
    if (!sender.header() || !receiver.header()) {
        state.SkipWithError("channel unavailable");
        return;
    }
    std::vector<uint8_t> source = testFrame(bytes), slot(bytes), destination(bytes);
    const int output = format == 1 ? vcam::OutputFormatNV12 : vcam::OutputFormatRGB24;
    uint64_t counter = 0;
    // The lambdas capture locals by reference, which holds because runPaired calls them before it
    // returns.
    runPaired(
        state,
        [&] {
            sender.writeFrame(source.data());
            receiver.copyLatestFrame(destination.data(), &counter, output);
            benchmark::DoNotOptimize(destination.data());
        },
        [&] { twoMemcpy(source, slot, destination); });
}

void BM_PairedConvertVsBareLibyuv(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0));
    std::vector<uint8_t> source = testFrame(frameBytes(format));
    std::vector<uint8_t> yuy2(static_cast<size_t>(kWidth) * kHeight * 2);
    BareLibyuv bare(source, format);
    runPaired(
        state,
        [&] {
            vcam::convertFrame(source.data(), format, yuy2.data(), vcam::OutputFormatYUY2, kWidth, kHeight);
            benchmark::DoNotOptimize(yuy2.data());
        },
        [&] { bare(); });
}

// From the return of scSendFrameFlv to the return of waitForFrame in another process, 1080p NV12
// at 30 fps. The baseline is the same clock read twice in a row.
void BM_CrossProcessLatency(benchmark::State& state) {
    // At 30 fps this is about five seconds of sending.
    const int frames = 150;
    for (auto _ : state) {
        void* camera = scCreateCameraFlv(kWidth, kHeight, 30, 1);
        if (!camera) {
            state.SkipWithError("the stream-fed camera's channel is in use");
            return;
        }
        ChildProcess receiver({BENCH_RECEIVER});
        // Blocks until the receiver has reported on its attempt to open the channel, so no frame
        // is sent before that. Any other answer ends the benchmark after the camera is deleted.
        if (receiver.readLine() != "opened") {
            scDeleteCameraFlv(camera);
            state.SkipWithError("receiver did not open");
            return;
        }
        std::vector<uint8_t> frame = testFrame(frameBytes(1));
        std::map<uint64_t, int64_t> sentAt;
        for (uint64_t n = 1; n <= static_cast<uint64_t>(frames); ++n) {
            // The frame carries its number in its first eight bytes, where the receiver reads it
            // back; the rest of the picture stays the same.
            std::memcpy(frame.data(), &n, sizeof n);
            scSendFrameFlv(camera, frame.data());
            // Stamped after the send returns, so a receiver that wakes before that yields a
            // negative latency.
            sentAt[n] = ticksNow();
        }
        // Has to precede the reading below: the receiver prints its pairs only once its wait loop
        // has ended.
        scDeleteCameraFlv(camera);
        std::vector<double> latency;
        // An empty line ends the loop as well as "end", so a receiver that stops early does not
        // keep it going.
        for (std::string line = receiver.readLine(); !line.empty() && line != "end"; line = receiver.readLine()) {
            std::istringstream in(line);
            unsigned long long n;
            long long at;
            // The count check keeps unknown numbers out; indexing the map with one would insert a
            // send time of 0.
            if (in >> n >> at && sentAt.count(n)) latency.push_back(ticksToMs(at - sentAt[n]));
        }
        receiver.wait();
        // Frames that the receiver missed have no line, so this can be below 150 and shows how
        // many samples the percentiles rest on.
        state.counters["frames"] = static_cast<double>(latency.size());
        state.counters["median_ms"] = percentile(latency, 0.5);
        state.counters["p99_ms"] = percentile(latency, 0.99);
        state.counters["max_ms"] = percentile(latency, 1.0);
    }
    std::vector<double> clockPairs;
    for (int i = 0; i < 1000; ++i) {
        int64_t a = ticksNow();
        clockPairs.push_back(ticksToMs(ticksNow() - a));
    }
    state.counters["baseline_clock_ms"] = percentile(clockPairs, 0.5);
}

// |return time - due time| of scSendFrameFlv in a tight loop at 30 fps over 300 frames; due times
// are the first frame's return plus whole periods. The baseline is a plain 1 ms Sleep's overshoot.
void BM_PacingError(benchmark::State& state) {
    // About ten seconds at 30 fps.
    const int frames = 300;
    const double period = 1000.0 / 30.0;
    for (auto _ : state) {
        void* camera = scCreateCameraFlv(kWidth, kHeight, 30, 1);
        if (!camera) {
            state.SkipWithError("the stream-fed camera's channel is in use");
            return;
        }
        std::vector<uint8_t> frame = testFrame(frameBytes(1));
        std::vector<int64_t> returns;
        for (int i = 0; i < frames; ++i) {
            scSendFrameFlv(camera, frame.data());
            returns.push_back(ticksNow());
        }
        scDeleteCameraFlv(camera);
        std::vector<double> error;
        // The first return is the reference, which leaves 299 errors. For i = 2 the due time is
        // 66.667 ms, so a return at 67.0 ms counts as 0.333. Measuring from the first frame lets
        // slow drift add up instead of vanishing between neighbours.
        for (int i = 1; i < frames; ++i) error.push_back(std::fabs(ticksToMs(returns[i] - returns[0]) - i * period));
        state.counters["median_ms"] = percentile(error, 0.5);
        state.counters["p99_ms"] = percentile(error, 0.99);
        state.counters["max_ms"] = percentile(error, 1.0);
    }
    std::vector<double> overshoot;
    for (int i = 0; i < 100; ++i) {
        int64_t a = ticksNow();
        Sleep(1);
        // Signed, unlike the error above: only the requested millisecond is subtracted.
        overshoot.push_back(ticksToMs(ticksNow() - a) - 1.0);
    }
    state.counters["baseline_sleep1_overshoot_ms"] = percentile(overshoot, 0.5);
}

// Arg supplies the format that the functions read as state.range(0): 1 for NV12, 0 for 24-bit RGB.
BENCHMARK(BM_TwoMemcpy)->ArgName("format")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoMemcpyTwoSlots)->ArgName("format")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFrameCopyLatestFrame)->ArgName("format")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLibyuv)->ArgName("format")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertFrameToYuy2)->ArgName("format")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// The fixed count gives each median 400 pairs to rest on.
BENCHMARK(BM_PairedWriteCopyVsTwoMemcpy)->ArgName("format")->Arg(1)->Arg(0)->Iterations(400);
BENCHMARK(BM_PairedConvertVsBareLibyuv)->ArgName("format")->Arg(0)->Arg(1)->Iterations(400);
// One iteration is a whole run of 150 frames, and a second would overwrite the counters of the
// first.
BENCHMARK(BM_CrossProcessLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacingError)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

