// Audio output: latency from WasapiRenderer::write of a click to its arrival on the sink's monitor,
// and the CPU time of the threads the renderer starts per second of audio, each against a plain PulseAudio playback
// stream doing the same in the same run.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <time.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/bench_main.h"
#include "player/wasapi_renderer.h"
#include "tests/audio/pulse_server.h"

using namespace audiotest;
using namespace std::chrono_literals;

namespace {

// Samples are interleaved 32-bit floats, so one second of audio is 48000 * 2 = 96000 values.
constexpr int kRate = 48000;
constexpr int kChannels = 2;

// With CLOCK_THREAD_CPUTIME_ID this reads the calling thread's own CPU time, so both readings of
// an interval must be taken on the thread being measured.
double seconds_of(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Covers the whole process, user and system time together, including threads that have already
// ended.
double process_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The ids of this process's threads.
std::set<int> threads() {
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        // The entries "." and ".." convert to 0, so the test for a positive number leaves only
        // thread ids.
        while (dirent* e = readdir(d))
            if (std::atoi(e->d_name) > 0) ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// CPU seconds (user + system) that the threads have used so far, from the kernel's accounting.
double threads_cpu(const std::set<int>& ids) {
    // The kernel counts in clock ticks: at 100 ticks per second the result moves in steps of 10
    // ms, so short intervals come out coarse.
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (int id : ids) {
        std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The second field is the thread's name in parentheses, which may itself hold spaces or
        // ')'. Splitting after the last ')' keeps the field numbers right.
        const size_t close = line.rfind(')');
        // A thread that has ended has no stat file, so the line is empty and the thread adds
        // nothing to the total.
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Skipping ") " puts the stream at field 3, the state, so i follows the kernel's own field
        // numbers: 14 is user time and 15 is system time.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        total += (utime + stime) * tick;
    }
    return total;
}

// Takes the list by value because it sorts it; an empty list leaves the counters unset.
void report_latency(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    // Nearest rank, counted from zero: with 40 values ceil(39.6) - 1 = 39, which is the largest
    // one; with 200 values it is index 197.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, (size_t)std::ceil(ms.size() * 0.99) - 1)];
}

// 48000 / 200 = 240 frames, or 480 values. The level of 0.9 lies well above the 0.5 that
// click_latency waits for.
std::vector<float> click() { return std::vector<float>(kRate / 200 * kChannels, 0.9f); }  // 5 ms

std::vector<float> tone(double seconds) {
    // The frame count is truncated before it is multiplied by the channels, so the buffer always
    // ends on a whole frame.
    std::vector<float> s((size_t)(seconds * kRate) * kChannels);
    // The integer division i / kChannels gives both values of a frame the same point in time, so
    // left and right are identical.
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * (float)std::sin(2 * M_PI * 440.0 * (double)(i / kChannels) / kRate);
    return s;
}

// Returns null on failure; otherwise the caller must release the stream with pa_simple_free.
pa_simple* plain_stream(const PulseServer& server, uint32_t target_ms) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    // In bytes: 48000 * 2 * 4 / 1000 = 384 per millisecond, so a target of 100 ms is 38400.
    attr.tlength = kRate * kChannels * 4 / 1000 * target_ms;
    // One frame is enough to start playback. A 5 ms click is far shorter than the target buffer
    // and must not wait for more data to fill it.
    attr.prebuf = kChannels * 4;
    attr.minreq = (uint32_t)-1;
    attr.fragsize = (uint32_t)-1;
    int err = 0;
    return pa_simple_new(server.address().c_str(), "bench", PA_STREAM_PLAYBACK, "out", "plain", &spec, nullptr, &attr,
                         &err);
}

// Why a benchmark cannot run on `server`: its start-up error with the end of its log.
std::string server_failure(const PulseServer& server) {
    return "PulseAudio did not start: " + server.error() + ": " + vyxbench::log_tail(server.dir() + "/server.log");
}

// Shared by both latency benchmarks: `write` hands one click to the output under test, and
// everything else about the measurement stays the same. The recorder is set up before the first
// click so that no arrival is missed.
template <class Write>
void click_latency(benchmark::State& state, const PulseServer& server, Write write) {
    MonitorRecorder recorder(server.address(), "out", kRate, kChannels, 2);
    if (!recorder.ok()) {
        vyxbench::fail(state, "recording the sink's monitor failed");
        return;
    }
    const std::vector<float> c = click();
    std::vector<double> ms;
    for (auto _ : state) {
        std::this_thread::sleep_for(250ms);  // the previous click has long gone through
        // Taken before the write, so any time the write itself blocks counts as latency.
        auto t0 = std::chrono::steady_clock::now();
        write(c);
        std::chrono::steady_clock::time_point at;
        if (!recorder.wait_for_level(0.5f, t0, 3s, &at)) {
            vyxbench::fail(state, "the click did not reach the sink's monitor");
            break;
        }
        double d = std::chrono::duration<double>(at - t0).count();
        // The benchmarks are registered with manual time, so only this interval is reported and
        // the 250 ms pause is left out.
        state.SetIterationTime(d);
        ms.push_back(d * 1000);
    }
    report_latency(state, ms);
}

void BM_ClickLatency_WasapiRenderer(benchmark::State& state) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    // This comes before open(), which is passed only the sink's name and no server address.
    server.use();
    if (!server.ok()) return vyxbench::fail(state, server_failure(server));
    WasapiRenderer r;
    if (!r.open(u"out")) return vyxbench::fail(state, "the renderer did not open on the private server");
    click_latency(state, server, [&](const std::vector<float>& c) {
        r.write(reinterpret_cast<const uint8_t*>(c.data()), c.size() * sizeof(float));
    });
    r.stop();
}

// Baseline: a plain stream with the same 100 ms target, written directly.
void BM_ClickLatency_PlainStream(benchmark::State& state) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    server.use();
    if (!server.ok()) return vyxbench::fail(state, server_failure(server));
    pa_simple* s = plain_stream(server, 100);
    if (!s) return vyxbench::fail(state, "no playback stream on the private server");
    click_latency(state, server, [&](const std::vector<float>& c) {
        // The error code is not looked at here: a click that was not written never reaches the
        // monitor, and the wait in click_latency then fails the benchmark.
        int err = 0;
        pa_simple_write(s, c.data(), c.size() * sizeof(float), &err);
    });
    pa_simple_free(s);
}

// CPU per second of audio while 3 s of a tone play through.
void BM_CpuPerAudioSecond_WasapiRenderer(benchmark::State& state) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    server.use();
    if (!server.ok()) return vyxbench::fail(state, server_failure(server));
    const std::vector<float> audio = tone(3.0);
    double thread_cpu = 0, proc_cpu = 0, audio_s = 0;
    for (auto _ : state) {
        WasapiRenderer r;
        // The threads that opening starts: the render thread and the audio client's connection.
        const std::set<int> before = threads();
        if (!r.open(u"out")) return vyxbench::fail(state, "the renderer did not open on the private server");
        // Threads present now but not before open() are the renderer's; the benchmark's own thread
        // is in both sets and drops out.
        std::set<int> started;
        for (int id : threads())
            if (!before.count(id)) started.insert(id);
        // Read after open(), so the cost of opening stays out of both figures.
        double t0 = threads_cpu(started), p0 = process_cpu();
        auto w0 = std::chrono::steady_clock::now();
        r.write(reinterpret_cast<const uint8_t*>(audio.data()), audio.size() * sizeof(float));
        // Played out of the ring: what is left is in the device buffer.
        eventually([&] { return r.queued_frames() <= r.buffer_frames(); });
        // Must be read before r.stop(): once a thread has ended, its entry under /proc/self/task
        // is gone and its time would be missing.
        thread_cpu += threads_cpu(started) - t0;
        proc_cpu += process_cpu() - p0;
        audio_s += 3.0;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
        r.stop();
    }
    // Total CPU over total audio: 0.018 s of CPU for three rounds of 3 s gives 18 / 9 = 2 ms per
    // second of audio.
    state.counters["thread_cpu_ms_per_audio_s"] = thread_cpu * 1000 / audio_s;
    state.counters["process_cpu_ms_per_audio_s"] = proc_cpu * 1000 / audio_s;
}

// Baseline: a thread writing the same tone to a plain blocking stream in 10 ms pieces.
void BM_CpuPerAudioSecond_PlainStream(benchmark::State& state) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    server.use();
    if (!server.ok()) return vyxbench::fail(state, server_failure(server));
    const std::vector<float> audio = tone(3.0);
    double thread_cpu = 0, proc_cpu = 0, audio_s = 0;
    for (auto _ : state) {
        pa_simple* s = plain_stream(server, 100);
        if (!s) return vyxbench::fail(state, "no playback stream on the private server");
        double p0 = process_cpu(), cpu = 0;
        auto w0 = std::chrono::steady_clock::now();
        // A thread of its own lets its CPU clock cover the writing alone. The immediate join makes
        // it safe to read `cpu` afterwards and keeps the captured locals alive.
        std::thread([&] {
            double t0 = seconds_of(CLOCK_THREAD_CPUTIME_ID);
            // 480 frames, or 960 values, so the 288000 values of the tone go out in 300 writes.
            // The blocking writes pace the loop once the buffer is full.
            const size_t piece = kRate / 100 * kChannels;
            int err = 0;
            for (size_t i = 0; i < audio.size(); i += piece)
                pa_simple_write(s, audio.data() + i, std::min(piece, audio.size() - i) * sizeof(float), &err);
            cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID) - t0;
        }).join();
        thread_cpu += cpu;
        proc_cpu += process_cpu() - p0;
        audio_s += 3.0;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
        pa_simple_free(s);
    }
    state.counters["thread_cpu_ms_per_audio_s"] = thread_cpu * 1000 / audio_s;
    state.counters["process_cpu_ms_per_audio_s"] = proc_cpu * 1000 / audio_s;
}

}  // namespace

// The iteration count is fixed, so each latency run collects 40 clicks unless one fails.
BENCHMARK(BM_ClickLatency_PlainStream)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClickLatency_WasapiRenderer)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuPerAudioSecond_PlainStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuPerAudioSecond_WasapiRenderer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

