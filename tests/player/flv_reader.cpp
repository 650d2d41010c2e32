// A consumer of the stream-fed camera's channel in a process of its own. It follows the camera
// across re-creations for a given time and logs, one line each:
//   open WIDTH HEIGHT FORMAT NS      a camera was found
//   frame COUNTER NS NUMBER MEAN     a new frame: the test picture's frame number (-1: none) and
//                                    its mean luma
//   gone NS                          the camera went away
// NS is the monotonic clock in nanoseconds, comparable across processes. With a dump folder the
// frames from the 10th on are also written there raw, as frame-K.raw (K counting from 0). With
// VYX_READER_LINGER_MS set, the reader keeps a camera that went away open that much longer, as a
// consumer that notices late does.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/player/stream_fixture.h"
#include "vcam/frame_buffer.h"
#include "vcam/timing.h"

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    FILE* log = std::fopen(argv[1], "w");
    if (!log) return 1;
    const double seconds = std::atof(argv[2]);
    const std::string dump = argc >= 5 ? argv[3] : "";
    const int dump_count = argc >= 5 ? std::atoi(argv[4]) : 0;
    const char* linger_text = std::getenv("VYX_READER_LINGER_MS");
    const double linger = linger_text ? std::atof(linger_text) / 1000.0 : 0.0;
    int received = 0, dumped = 0;
    Stopwatch running;
    while (running.elapsed() < seconds) {
        vcam::FrameBuffer fb = vcam::FrameBuffer::open();
        if (!fb.header()) {
            sleepSeconds(0.005f);
            continue;
        }
        const int w = fb.width(), h = fb.height(), format = static_cast<int>(fb.format());
        std::fprintf(log, "open %d %d %d %lld\n", w, h, format, now_ns());
        std::fflush(log);
        const size_t bytes = static_cast<size_t>(w) * h * (format == 1 ? 3 : 6) / 2;
        std::vector<uint8_t> image(bytes), luma(static_cast<size_t>(w) * h);
        uint64_t counter = 0;
        while (running.elapsed() < seconds) {
            if (!fb.waitForFrame(counter, 0.05f)) {
                std::fprintf(log, "gone %lld\n", now_ns());
                std::fflush(log);
                if (linger > 0) sleepSeconds(static_cast<float>(linger));
                break;
            }
            uint64_t latest = counter;
            {
                vcam::FrameBufferHeader* header = fb.header();
                if (!header) break;
            }
            fb.copyLatestFrame(image.data(), &latest, format == 1 ? vcam::OutputFormatNV12 : vcam::OutputFormatRGB24);
            if (latest == counter) continue;  // the time-out, no new frame
            counter = latest;
            const long long at = now_ns();
            if (format == 1) {
                std::copy(image.begin(), image.begin() + static_cast<long>(luma.size()), luma.begin());
            } else {
                // Bottom-up BGR: the picture's top row is the buffer's last.
                for (int y = 0; y < h; ++y) {
                    const uint8_t* row = image.data() + static_cast<size_t>(h - 1 - y) * w * 3;
                    for (int x = 0; x < w; ++x)
                        luma[static_cast<size_t>(y) * w + x] =
                            static_cast<uint8_t>((row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3);
                }
            }
            uint64_t sum = 0;
            for (uint8_t v : luma) sum += v;
            const int number = playertest::read_frame_number(luma.data(), w, h, w);
            std::fprintf(log, "frame %llu %lld %d %.1f\n", static_cast<unsigned long long>(counter), at, number,
                         static_cast<double>(sum) / static_cast<double>(luma.size()));
            std::fflush(log);
            if (!dump.empty() && received >= 10 && dumped < dump_count) {
                const std::string path = dump + "/frame-" + std::to_string(dumped) + ".raw";
                if (FILE* f = std::fopen(path.c_str(), "wb")) {
                    std::fwrite(image.data(), 1, image.size(), f);
                    std::fclose(f);
                    ++dumped;
                }
            }
            ++received;
        }
        fb.close();
    }
    std::fprintf(log, "end %lld\n", now_ns());
    std::fclose(log);
    return 0;
}
