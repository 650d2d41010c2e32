// The sending process of the filter benchmarks.
//
//   bench_sender <width> <height> <fps> <format>
//
// Prints "ready" once the camera exists, then for "send N" sends N frames (number n in the first
// four bytes) and after each scSendFrameFlv returns prints "t <n> <CLOCK_MONOTONIC nanoseconds>",
// then "done". "exit" ends it.
#include "vcam/sender.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 1;
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), format = std::atoi(argv[4]);
    const float fps = static_cast<float>(std::atof(argv[3]));
    std::vector<uint8_t> frame(format == 1 ? size_t(width) * height * 3 / 2 : size_t(width) * height * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 4096);

    void* camera = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(camera = scCreateCameraFlv(width, height, fps, format)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!camera) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;

    uint32_t next = 1;
    std::vector<std::pair<uint32_t, int64_t>> sent;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "send") {
            int count = 0;
            words >> count;
            sent.clear();
            for (int i = 0; i < count; ++i, ++next) {
                std::memcpy(frame.data(), &next, sizeof next);
                scSendFrameFlv(camera, frame.data());
                sent.emplace_back(next, nowNs());
            }
            // Reported afterwards, so that writing the lines does not disturb the pacing.
            for (auto& [n, t] : sent) std::cout << "t " << n << " " << t << "\n";
            std::cout << "done" << std::endl;
        } else if (word == "exit") {
            break;
        }
    }
    scDeleteCameraFlv(camera);
    return 0;
}
