// Demo receiver: waits for the stream-fed camera's channel, follows it until its sender is gone and
// reports frames received, frame rate and latency (from each frame's scheduled send time).
#include "platform/windows.h"
#include "vcam/frame_buffer.h"
#include "vcam/timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

int64_t now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

}  // namespace

int main(int argc, char** argv) {
    const float waitSeconds = argc > 1 ? std::strtof(argv[1], nullptr) : 10.0f;
    vcam::FrameBuffer channel;
    Stopwatch waiting;
    while (!(channel = vcam::FrameBuffer::open()).header()) {
        if (waiting.elapsed() > waitSeconds) {
            std::fprintf(stderr, "receiver: no sender appeared within %.0f s\n", waitSeconds);
            return 1;
        }
        sleepSeconds(0.02f);
    }
    const int w = channel.width(), h = channel.height();
    std::printf("receiver: opened %dx%d %s at %.0f fps\n", w, h, channel.format() == 1 ? "NV12" : "RGB24",
                channel.framerate());
    std::fflush(stdout);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double msPerTick = 1000.0 / static_cast<double>(frequency.QuadPart);
    std::vector<uint8_t> frame(static_cast<size_t>(w) * h * (channel.format() == 1 ? 3 : 6) / 2);
    std::vector<uint8_t> yuy2(static_cast<size_t>(w) * h * 2);
    std::vector<double> latency, second;
    uint64_t counter = 0, firstNumber = 0, lastNumber = 0, missed = 0;
    int64_t first = 0, last = 0, reportAt = 0;
    while (channel.waitForFrame(counter, 1.0f)) {
        int64_t arrived = now();
        channel.copyLatestFrame(frame.data(), &counter, channel.format() == 1 ? 2 : 0);
        uint64_t number;
        int64_t due;
        std::memcpy(&number, frame.data(), sizeof number);
        std::memcpy(&due, frame.data() + 8, sizeof due);
        if (number == lastNumber) continue;  // the end of a 1 s time-out, not a new frame
        if (!firstNumber) firstNumber = number;
        if (lastNumber && number > lastNumber + 1) missed += number - lastNumber - 1;
        lastNumber = number;
        // What a consumer would deliver: the frame as YUY2.
        vcam::convertFrame(frame.data(), static_cast<int>(channel.format()), yuy2.data(), 1, w, h);
        latency.push_back(static_cast<double>(arrived - due) * msPerTick);
        second.push_back(latency.back());
        if (!first) first = reportAt = arrived;
        last = arrived;
        if (static_cast<double>(arrived - reportAt) * msPerTick >= 1000.0) {
            std::printf("receiver: %zu frames in the last second, latency median %.2f ms\n", second.size(),
                        percentile(second, 0.5));
            std::fflush(stdout);
            second.clear();
            reportAt = arrived;
        }
    }
    channel.close();
    double span = static_cast<double>(last - first) * msPerTick / 1000.0;
    // Frames sent before the receiver saw its first are not counted as missed.
    std::printf("receiver: sender gone; %zu frames received from frame %llu on, %llu missed after it, %.1f fps, "
                "latency median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                latency.size(), static_cast<unsigned long long>(firstNumber), static_cast<unsigned long long>(missed),
                span > 0 ? static_cast<double>(latency.size() - 1) / span : 0.0, percentile(latency, 0.5),
                percentile(latency, 0.99), percentile(latency, 1.0));
    return latency.empty() ? 1 : 0;
}
