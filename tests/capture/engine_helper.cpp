// The capture engine in a process of its own, for consumers in the test's process:
//   capture_engine_helper <device_1> <device_2|-> <width> <height> <fps> <subtype_name> <type>
// starts a run and prints "started" or "failed", then takes "switch", "stop" and "exit" on
// standard input, answering each with "ok". The engine's own lines go to standard output too.
#include "capture/py_video_capture.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {
WString wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    PyVideoCapture capture;
    const std::string second = argv[2];
    const bool started = capture.start(wide(argv[1]), second == "-" ? WString() : wide(second),
                                       uint32_t(std::atol(argv[3])), uint32_t(std::atol(argv[4])),
                                       uint32_t(std::atol(argv[5])), wide(argv[6]), std::atoi(argv[7]));
    std::printf(started ? "started\n" : "failed\n");
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "switch") capture.switch_camera();
        if (line == "stop") capture.stop();
        std::printf("ok\n");
        if (line == "exit") break;
    }
    return 0;
}
