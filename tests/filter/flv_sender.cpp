// A sending process for the filter tests: the stream-fed camera's sender functions driven by
// commands on standard input, one answer line each on standard output.
//
//   flv_sender <width> <height> <fps> <format> [first frame number]
//
// Prints "ready" once the camera exists (or "failed"), then takes:
//   send K    sends K numbered frames (paced), answers "sent <last number>"
//   stream    sends frames continuously on a thread, answers "streaming"
//   pause     stops sending (the camera stays), answers "paused <last number>"
//   delete    deletes the camera, answers "deleted <last number>"
//   exit      ends the process
#include "tests/filter/filter_test_support.h"
#include "vcam/sender.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>

namespace {

struct Sender {
    int width = 0, height = 0, format = 0;
    void* camera = nullptr;
    std::mutex lock;  // the sender functions want their calls on one handle serialised
    uint32_t next = 0;
    int64_t last = -1;

    void sendOne() {
        std::vector<uint8_t> frame = filtertest::numberedFrame(width, height, format, next);
        std::lock_guard<std::mutex> guard(lock);
        if (!camera) return;
        scSendFrameFlv(camera, frame.data());
        last = next++;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    Sender sender;
    sender.width = std::atoi(argv[1]);
    sender.height = std::atoi(argv[2]);
    const float fps = static_cast<float>(std::atof(argv[3]));
    sender.format = std::atoi(argv[4]);
    if (argc > 5) sender.next = static_cast<uint32_t>(std::atol(argv[5]));

    // A receiver may still hold a previous channel for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(sender.camera = scCreateCameraFlv(sender.width, sender.height, fps, sender.format)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!sender.camera) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::atomic<bool> streaming{false};
    std::thread streamer;
    auto stopStreaming = [&] {
        streaming = false;
        if (streamer.joinable()) streamer.join();
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "send") {
            int count = 0;
            words >> count;
            for (int i = 0; i < count; ++i) sender.sendOne();
            std::cout << "sent " << sender.last << std::endl;
        } else if (word == "stream") {
            stopStreaming();
            streaming = true;
            streamer = std::thread([&] {
                while (streaming) sender.sendOne();
            });
            std::cout << "streaming" << std::endl;
        } else if (word == "pause") {
            stopStreaming();
            std::cout << "paused " << sender.last << std::endl;
        } else if (word == "delete") {
            stopStreaming();
            {
                std::lock_guard<std::mutex> guard(sender.lock);
                scDeleteCameraFlv(sender.camera);
                sender.camera = nullptr;
            }
            std::cout << "deleted " << sender.last << std::endl;
        } else if (word == "exit") {
            break;
        }
    }
    stopStreaming();
    if (sender.camera) scDeleteCameraFlv(sender.camera);
    return 0;
}
