// A consumer of the stream-fed camera's channel in a process of its own, for the live latency
// benchmark. It follows the camera for a given time and logs, for each new frame whose picture
// carries a clean time stamp bar, the age of that stamp on arrival:
//   age MS NS     MS: wall-clock milliseconds since the publisher drew the frame; NS: monotonic
//                 nanoseconds of the arrival
//   stamp_reader LOG SECONDS
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "demo/consumer/frame_stamp.h"
#include "vcam/frame_buffer.h"
#include "vcam/timing.h"

namespace {

long long clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Luma {
    const uint8_t* plane;
    int stride;
};

int luma_at(const void* context, int x, int y) {
    const auto* l = static_cast<const Luma*>(context);
    return l->plane[static_cast<size_t>(y) * l->stride + x];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    FILE* log = std::fopen(argv[1], "w");
    if (!log) return 1;
    const double seconds = std::atof(argv[2]);
    Stopwatch running;
    while (running.elapsed() < seconds) {
        vcam::FrameBuffer fb = vcam::FrameBuffer::open();
        if (!fb.header()) {
            sleepSeconds(0.005f);
            continue;
        }
        const int w = fb.width(), h = fb.height();
        // NV12 holds the luma plane first; the stamp needs nothing else.
        std::vector<uint8_t> image(static_cast<size_t>(vcam::frameSize(w, h, vcam::FrameFormatNV12)));
        uint64_t counter = 0;
        while (running.elapsed() < seconds) {
            if (!fb.waitForFrame(counter, 0.05f)) break;
            uint64_t latest = counter;
            fb.copyLatestFrame(image.data(), &latest, vcam::OutputFormatNV12);
            if (latest == counter) continue;
            counter = latest;
            const long long wall_ms = clock_ns(CLOCK_REALTIME) / 1000000;
            Luma luma{image.data(), w};
            const auto stamp = demo::read_stamp(demo::LumaView{w, h, &luma, luma_at});
            if (!stamp) continue;
            std::fprintf(log, "age %lld %lld\n", static_cast<long long>(demo::stamp_age_ms(*stamp, wall_ms)),
                         clock_ns(CLOCK_MONOTONIC));
            std::fflush(log);
        }
        fb.close();
    }
    std::fclose(log);
    return 0;
}
