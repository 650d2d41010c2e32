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
#include "tests/filter/sender_commands.h"
#include "vcam/sender.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    filtertest::TestSender sender({scCreateCameraFlv, scSendFrameFlv, scDeleteCameraFlv});
    sender.width = std::atoi(argv[1]);
    sender.height = std::atoi(argv[2]);
    sender.fps = static_cast<float>(std::atof(argv[3]));
    sender.format = std::atoi(argv[4]);
    if (argc > 5) sender.next = static_cast<uint32_t>(std::atol(argv[5]));
    if (!sender.create()) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    filtertest::runSenderCommands(sender);
    return 0;
}
