/*
 * Records the default sink's monitor through PulseAudio's simple API on a thread of its own and
 * reduces it to levels. The thread starts with the object, reads 20 ms blocks and publishes into
 * level_ under the mutex, from which level() hands out a copy. A failed open or read ends the
 * thread with the reason in level_.error, and there is no retry. The destructor raises the stop
 * flag and joins.
 */
#include "demo/consumer/audio_monitor.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace demo {

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
// 20 ms per read: a short stop and a fine enough level.
constexpr int kFramesPerRead = kRate / 50;

// Full scale 1.0 gives 0 dB and 0.001 gives -60. Zero has no finite logarithm, so silence gets the
// fixed floor of -200.
double to_dbfs(double peak) { return peak > 0 ? 20.0 * std::log10(peak) : -200.0; }

}  // namespace

// thread_ is the last member declared, so the mutex, flag and level exist before run() touches
// them.
AudioMonitor::AudioMonitor() : thread_([this] { run(); }) {}

AudioMonitor::~AudioMonitor() {
    stop_ = true;
    thread_.join();
}

AudioMonitor::Level AudioMonitor::level() {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_;
}

void AudioMonitor::run() {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = kRate;
    spec.channels = kChannels;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 960 frames of two 4-byte floats make 7680 bytes, the same amount each read asks for.
    attr.fragsize = static_cast<std::uint32_t>(kFramesPerRead * kChannels * sizeof(float));
    int error = 0;
    // The server and its default sink come from the environment (PULSE_SERVER and friends).
    pa_simple* stream = pa_simple_new(nullptr, "vyx demo consumer", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                      "speaker monitor", &spec, nullptr, &attr, &error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        level_.listening = stream != nullptr;
        if (!stream) level_.error = pa_strerror(error);
        window_start_ = std::chrono::steady_clock::now();
    }
    if (!stream) return;
    std::vector<float> block(static_cast<std::size_t>(kFramesPerRead) * kChannels);
    while (!stop_) {
        if (pa_simple_read(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            level_.listening = false;
            level_.error = pa_strerror(error);
            break;
        }
        double peak = 0;
        for (float s : block) peak = std::max(peak, static_cast<double>(std::fabs(s)));
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // A block counts in full, 0.02 s, as soon as one sample in it exceeds the threshold.
        if (to_dbfs(peak) > kAudibleDbfs) level_.audible_seconds += static_cast<double>(kFramesPerRead) / kRate;
        window_peak_ = std::max(window_peak_, peak);
        if (now - window_start_ >= std::chrono::seconds(1)) {
            level_.peak_dbfs = to_dbfs(window_peak_);
            window_peak_ = 0;
            window_start_ = now;
        }
    }
    pa_simple_free(stream);
}

}  // namespace demo
