// The command loop of the test senders (the stream-fed and the capture-fed camera's): numbered
// frames sent through a camera's three sender functions, driven by commands on standard input,
// one answer line each on standard output.
//
//   send K    sends K numbered frames, answers "sent <last number>"
//   stream    sends frames continuously on a thread, answers "streaming"
//   pause     stops sending (the camera stays), answers "paused <last number>"
//   delete    deletes the camera, answers "deleted <last number>"
//   exit      ends the loop
#pragma once

#include "tests/filter/filter_test_support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace filtertest {

struct SenderFunctions {
    void* (*create)(int width, int height, float fps, int format);
    void (*send)(void* camera, const void* frame);
    void (*destroy)(void* camera);
};

struct TestSender {
    explicit TestSender(SenderFunctions camera_functions) : functions(camera_functions) {}

    SenderFunctions functions;
    int width = 0, height = 0, format = 0;
    float fps = 30;
    void* camera = nullptr;
    std::mutex lock;  // the sender functions want their calls on one handle serialised
    uint32_t next = 0;
    int64_t last = -1;

    // Creates the camera, retrying for a while: a receiver may still hold a previous channel.
    bool create() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!(camera = functions.create(width, height, fps, format)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return camera != nullptr;
    }

    void sendOne() {
        std::vector<uint8_t> frame = numberedFrame(width, height, format, next);
        std::lock_guard<std::mutex> guard(lock);
        if (!camera) return;
        functions.send(camera, frame.data());
        last = next++;
    }

    void destroy() {
        std::lock_guard<std::mutex> guard(lock);
        if (camera) functions.destroy(camera);
        camera = nullptr;
    }
};

// Runs the commands above until "exit" or the end of input, then deletes the camera. With a
// `period`, "stream" sends a frame every period (for a camera that does not pace itself);
// `extra` answers further commands, given a way to stop the stream first.
using ExtraCommand = std::function<void(const std::string& word, TestSender&, const std::function<void()>& stopStreaming)>;
inline void runSenderCommands(TestSender& sender, std::chrono::duration<double> period = {},
                              const ExtraCommand& extra = {}) {
    using Clock = std::chrono::steady_clock;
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
                auto due = Clock::now();
                while (streaming) {
                    sender.sendOne();
                    if (period.count() <= 0) continue;
                    due += std::chrono::duration_cast<Clock::duration>(period);
                    std::this_thread::sleep_until(due);
                }
            });
            std::cout << "streaming" << std::endl;
        } else if (word == "pause") {
            stopStreaming();
            std::cout << "paused " << sender.last << std::endl;
        } else if (word == "delete") {
            stopStreaming();
            sender.destroy();
            std::cout << "deleted " << sender.last << std::endl;
        } else if (word == "exit") {
            break;
        } else if (extra) {
            extra(word, sender, stopStreaming);
        }
    }
    stopStreaming();
    sender.destroy();
}

}  // namespace filtertest
