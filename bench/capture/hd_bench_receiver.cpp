// The receiving process of the capture pipeline benchmarks, on the capture-fed camera's channel.
//   hd_bench_receiver latency <frames>   for each new frame: the time its wait returned
//                                       (steady clock, ns), the first 8 bytes as a number and the
//                                       frame number drawn by a test camera; "n <tag> <drawn> <ns>"
//   hd_bench_receiver rate <seconds>     counts new frames for that long: "frames <count>"
// Prints "open" once the channel is open, "failed" if it is not within 5 s.
#include "hdcam/hd_channel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The frame number a test camera draws top-left: white seven-segment digits of 4u x 7u at
// x = (1 + 5k)u, y = u, in a black box, u = max(1, height / 120); read from the luma plane.
long long drawnNumber(const uint8_t* luma, int width, int height) {
    static const uint8_t segments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    const int u = std::max(1, height / 120);
    auto at = [&](double x, double y) { return luma[size_t(y) * width + size_t(x)]; };
    long long value = -1;
    for (int k = 0; k < 12; ++k) {
        const double x0 = (1 + 5 * k) * u, y0 = u;
        if (x0 + 4 * u >= width || at(x0 + 2 * u, u / 2.0) > 60) break;  // past the black box
        const double points[7][2] = {{2, 0.5}, {3.5, 2}, {3.5, 5}, {2, 6.5}, {0.5, 5}, {0.5, 2}, {2, 3.5}};
        uint8_t mask = 0;
        for (int s = 0; s < 7; ++s)
            if (at(x0 + points[s][0] * u, y0 + points[s][1] * u) > 180) mask |= uint8_t(1 << s);
        int digit = -1;
        for (int d = 0; d < 10; ++d)
            if (segments[d] == mask) digit = d;
        if (digit < 0) break;
        value = (value < 0 ? 0 : value * 10) + digit;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    vcam::FrameBuffer channel;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!(channel = vcam::FrameBuffer::open(hdcam::kHdChannel)).header() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!channel.header()) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    const int width = channel.width(), height = channel.height();
    const bool nv12 = channel.format() == vcam::FrameFormatNV12;
    std::vector<uint8_t> frame(size_t(width) * height * (nv12 ? 3 : 6) / 2);
    uint64_t last = 0;
    if (mode == "latency") {
        const long frames = std::atol(argv[2]);
        std::vector<std::string> lines;
        for (long i = 0; i < frames;) {
            if (!channel.waitForFrame(last, 2.0f)) break;
            const auto woke = Clock::now();
            uint64_t counter = 0;
            channel.copyLatestFrame(frame.data(), &counter, nv12 ? vcam::OutputFormatNV12 : vcam::OutputFormatRGB24);
            if (counter <= last) continue;
            last = counter;
            uint64_t tag = 0;
            std::memcpy(&tag, frame.data(), sizeof tag);
            const long long drawn = nv12 ? drawnNumber(frame.data(), width, height) : -1;
            lines.push_back("n " + std::to_string(tag) + " " + std::to_string(drawn) + " " +
                            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(woke.time_since_epoch()).count()));
            ++i;
        }
        for (const auto& l : lines) std::printf("%s\n", l.c_str());
        std::printf("done\n");
    } else if (mode == "rate") {
        const auto until = Clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
        long count = 0;
        last = channel.header()->frameCounter;
        while (Clock::now() < until) {
            if (!channel.waitForFrame(last, 0.5f)) break;
            uint64_t counter = channel.header()->frameCounter;
            if (counter > last) {
                count += long(counter - last);
                last = counter;
            }
        }
        std::printf("frames %ld\n", count);
    }
    std::fflush(stdout);
    return 0;
}
