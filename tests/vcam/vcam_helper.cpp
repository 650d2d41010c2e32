// Helper process for the frame-channel tests: a sender, a receiver or a mutex holder on command.
#include "platform/kernel/diagnostics.h"
#include "platform/windows.h"
#include "tests/kernel/as_user.h"
#include "vcam/frame_buffer.h"
#include "vcam/sender.h"
#include "vcam/timing.h"

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The flush pushes each line out at once. Stdout to a pipe is normally fully buffered, so without
// it a parent blocked in readLine would not see "opened" while hold-open sleeps, and would never
// see "held", since hold-mutex does not exit by itself.
void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Counts in half bytes per pixel: format 1 takes 3/2 bytes, any other value 6/2. At 640 x 480 that
// is 460800 and 921600 bytes. The cast comes first so the product is formed in size_t rather than
// int.
size_t frameBytes(int width, int height, int format) {
    return static_cast<size_t>(width) * height * (format == 1 ? 3 : 6) / 2;
}

// Frame number n: its number in the first 8 bytes, then bytes that depend on it and the position.
void fillFrame(std::vector<uint8_t>& frame, uint64_t n) {
    // The pattern wraps modulo 256. The frame must hold at least 8 bytes, because the copy of n
    // below does not check its size.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + n);
    std::memcpy(frame.data(), &n, sizeof n);
}

int send(int width, int height, float fps, int format, float seconds) {
    void* camera = scCreateCameraFlv(width, height, fps, format);
    say(camera ? "created" : "failed");
    if (!camera) return 1;
    std::vector<uint8_t> frame(frameBytes(width, height, format));
    Stopwatch running;
    // Zero or negative seconds means sending until the process is killed, so "deleted" is then
    // never printed. Numbering starts at 1.
    for (uint64_t n = 1; seconds <= 0 || running.elapsed() < seconds; ++n) {
        fillFrame(frame, n);
        scSendFrameFlv(camera, frame.data());
        // At rate 0 scSendFrameFlv does not pace its caller, so this pause keeps the loop from
        // spinning.
        if (fps == 0) sleepSeconds(0.005f);
    }
    scDeleteCameraFlv(camera);
    say("deleted");
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) return 64;
    std::string command = argv[1];
    if (command == "as-user" && argc >= 4) {
        const uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
        // Moves the program name up so that argv + 2 reads as a complete command line. "as-user
        // 1000 try-create" has argc 4 and becomes argc 2 with try-create as argv[1], run under the
        // other uid.
        argv[2] = argv[0];
        return testsupport::runAsUser(uid, [&] { return run(argc - 2, argv + 2); });
    }
    if (command == "send" && argc == 7)
        return send(std::atoi(argv[2]), std::atoi(argv[3]), std::strtof(argv[4], nullptr), std::atoi(argv[5]),
                    std::strtof(argv[6], nullptr));
    if (command == "try-create") {
        void* camera = scCreateCameraFlv(64, 64, 30, 0);
        say(camera ? "created" : "failed");
        scDeleteCameraFlv(camera);
        return 0;
    }
    if (command == "open-channel") {
        vcam::FrameBuffer fb = vcam::FrameBuffer::open();
        say(fb.header() ? "opened" : "unopened");
        return 0;
    }
    if (command == "hold-open" && argc == 3) {
        vcam::FrameBuffer fb = vcam::FrameBuffer::open();
        say(fb.header() ? "opened" : "unopened");
        sleepSeconds(std::strtof(argv[2], nullptr));
        fb.close();
        say("closed");
        return 0;
    }
    if (command == "watch") {
        // Follows the sender until it is gone, then closes at once, as a streaming consumer does.
        vcam::FrameBuffer fb = vcam::FrameBuffer::open();
        say(fb.header() ? "opened" : "unopened");
        if (!fb.header()) return 1;
        // A format 1 channel is copied out in layout 2 and any other in layout 0. The image size
        // on the next line has to match that choice.
        int output = fb.format() == 1 ? 2 : 0;
        std::vector<uint8_t> image(frameBytes(fb.width(), fb.height(), fb.format() == 1 ? 1 : 0));
        uint64_t counter = 0;
        while (fb.waitForFrame(counter, 0)) fb.copyLatestFrame(image.data(), &counter, output);
        fb.close();
        say("gone");
        return 0;
    }
    if (command == "hold-mutex") {
        // FALSE creates or opens the mutex without owning it; the wait takes ownership, so "held"
        // comes after it. Nothing releases the mutex, and it stays owned until the process is
        // killed.
        HANDLE m = CreateMutexA(nullptr, FALSE, vcam::kFlvChannel.mutex);
        WaitForSingleObject(m, INFINITE);
        say("held");
        for (;;) pause();
    }
    if (command == "sleep-check") {
        // In a fresh process: non-positive sleeps leave the timer alone, the first real one raises it.
        sleepSeconds(0);
        sleepSeconds(-1);
        unsigned before = platform::kernel::activeTimerPeriods();
        sleepSeconds(0.0004f);
        sleepSeconds(0.0004f);
        say(std::to_string(before) + " " + std::to_string(platform::kernel::activeTimerPeriods()));
        return 0;
    }
    // Unknown commands end here, as do known ones with the wrong number of arguments.
    return 64;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
