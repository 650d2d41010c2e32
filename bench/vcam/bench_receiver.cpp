// Receiver process of the latency benchmark: follows the channel and prints, per frame, its number
// (the first 8 bytes) and the performance counter at the return of waitForFrame.
#include "platform/windows.h"
#include "vcam/frame_buffer.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

int main() {
    vcam::FrameBuffer fb = vcam::FrameBuffer::open();
    std::printf("%s\n", fb.header() ? "opened" : "unopened");
    std::fflush(stdout);
    if (!fb.header()) return 1;
    const size_t pixels = static_cast<size_t>(fb.width()) * fb.height();
    std::vector<uint8_t> image(fb.format() == 1 ? pixels * 3 / 2 : pixels * 3);
    const int output = fb.format() == 1 ? vcam::OutputFormatNV12 : vcam::OutputFormatRGB24;
    std::vector<std::pair<uint64_t, int64_t>> seen;
    seen.reserve(4096);
    uint64_t counter = 0;
    for (;;) {
        if (!fb.waitForFrame(counter, 0)) break;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        fb.copyLatestFrame(image.data(), &counter, output);
        uint64_t number;
        std::memcpy(&number, image.data(), sizeof number);
        seen.emplace_back(number, now.QuadPart);
    }
    fb.close();
    for (auto [number, ticks] : seen) std::printf("%llu %lld\n", static_cast<unsigned long long>(number),
                                                  static_cast<long long>(ticks));
    std::printf("end\n");
    return 0;
}
