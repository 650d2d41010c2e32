// The other process of the capture-fed camera's tests, driven by commands on standard input, one
// answer line each on standard output.
//
//   hdcam_helper create <width> <height> <fps> <type>
//       one scCreateCamera: prints "created" or "null", then holds the camera until "exit".
//   hdcam_helper sender <width> <height> <fps> <type> [first frame number]
//       creates the camera (retrying while a consumer still holds an old channel), prints "ready"
//       or "failed", then takes, like the stream-fed camera's test sender:
//         send K    sends K numbered frames, answers "sent <last number>"
//         stream    sends a frame every 1/fps seconds on a thread (the helper paces itself, as a
//                   capture device does), answers "streaming"
//         pause     stops streaming, answers "paused <last number>"
//         delete    deletes the camera, answers "deleted <last number>"
//         recreate  deletes the camera and at once makes a new one of the same kind, once, as the
//                   capture engine's creation step does; answers "recreated" or "null"
//         exit      ends the process
//   hdcam_helper reader <directory>
//       opens the channel as a receiver (retrying for up to 5 s), prints
//       "open <width> <height> <fps> <format>" or "failed", then takes:
//         next      waits for a frame newer than the last one copied, copies it in the channel's
//                   own layout into <directory>/frame-<counter>.bin, answers "frame <counter>"
//                   (or "gone" when the sender went, "timeout" after 10 s)
//         gone      waits for the sender to go, answers "gone" (or "alive" after 5 s)
//         follow    answers "following", then copies every frame as a streaming consumer does
//                   until the sender goes, lets go of the channel and answers "released"
//         exit      ends the process
#include "hdcam/hd_channel.h"
#include "hdcam/sender.h"
#include "tests/filter/filter_test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Sender {
    int width = 0, height = 0, type = 0;
    float fps = 30;
    void* camera = nullptr;
    std::mutex lock;  // one call on the handle at a time, as the camera wants
    uint32_t next = 0;
    int64_t last = -1;

    void sendOne() {
        std::vector<uint8_t> frame = filtertest::numberedFrame(width, height, type, next);
        std::lock_guard<std::mutex> guard(lock);
        if (!camera) return;
        scSendFrame(camera, frame.data());
        last = next++;
    }
};

int runCreate(char** argv) {
    void* camera = scCreateCamera(std::atoi(argv[2]), std::atoi(argv[3]), static_cast<float>(std::atof(argv[4])),
                                  std::atoi(argv[5]));
    std::cout << (camera ? "created" : "null") << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "exit") {
    }
    scDeleteCamera(camera);
    return 0;
}

int runSender(int argc, char** argv) {
    Sender sender;
    sender.width = std::atoi(argv[2]);
    sender.height = std::atoi(argv[3]);
    sender.fps = static_cast<float>(std::atof(argv[4]));
    sender.type = std::atoi(argv[5]);
    if (argc > 6) sender.next = static_cast<uint32_t>(std::atol(argv[6]));

    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!(sender.camera = scCreateCamera(sender.width, sender.height, sender.fps, sender.type)) &&
           Clock::now() < deadline)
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
    const auto period = std::chrono::duration<double>(sender.fps > 0 ? 1.0 / sender.fps : 0.033);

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
            {
                std::lock_guard<std::mutex> guard(sender.lock);
                scDeleteCamera(sender.camera);
                sender.camera = nullptr;
            }
            std::cout << "deleted " << sender.last << std::endl;
        } else if (word == "recreate") {
            stopStreaming();
            std::lock_guard<std::mutex> guard(sender.lock);
            scDeleteCamera(sender.camera);
            sender.camera = scCreateCamera(sender.width, sender.height, sender.fps, sender.type);
            std::cout << (sender.camera ? "recreated" : "null") << std::endl;
        } else if (word == "exit") {
            break;
        }
    }
    stopStreaming();
    if (sender.camera) scDeleteCamera(sender.camera);
    return 0;
}

int runReader(char** argv) {
    const std::string directory = argv[2];
    vcam::FrameBuffer channel;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!(channel = vcam::FrameBuffer::open(hdcam::kHdChannel)).header() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!channel.header()) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    const int width = channel.width(), height = channel.height();
    const int format = static_cast<int>(channel.format());
    std::cout << "open " << width << " " << height << " " << channel.framerate() << " " << format << std::endl;
    const int output = format == vcam::FrameFormatNV12 ? vcam::OutputFormatNV12 : vcam::OutputFormatRGB24;
    std::vector<uint8_t> frame(filtertest::channelFrameBytes(width, height, format));
    uint64_t last = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "next") {
            std::string answer = "timeout";
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (Clock::now() < until) {
                if (!channel.waitForFrame(last, 0.5f)) {
                    answer = "gone";
                    break;
                }
                uint64_t counter = 0;
                channel.copyLatestFrame(frame.data(), &counter, output);
                if (counter > last) {
                    last = counter;
                    std::ofstream(directory + "/frame-" + std::to_string(counter) + ".bin", std::ios::binary)
                        .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
                    answer = "frame " + std::to_string(counter);
                    break;
                }
            }
            std::cout << answer << std::endl;
        } else if (line == "gone") {
            std::string answer = "alive";
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < until) {
                if (!channel.waitForFrame(UINT64_MAX, 0.1f)) {
                    answer = "gone";
                    break;
                }
            }
            std::cout << answer << std::endl;
        } else if (line == "follow") {
            std::cout << "following" << std::endl;
            while (channel.waitForFrame(last, 0.5f)) channel.copyLatestFrame(frame.data(), &last, output);
            channel.close();
            std::cout << "released" << std::endl;
        } else if (line == "exit") {
            break;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "create" && argc == 6) return runCreate(argv);
    if (mode == "sender" && argc >= 6) return runSender(argc, argv);
    if (mode == "reader" && argc == 3) return runReader(argv);
    std::cout << "failed" << std::endl;
    return 2;
}
