// Shared pieces of the frame-channel tests.
#pragma once

#include "platform/kernel/diagnostics.h"
#include "tests/kernel/child_process.h"
#include "vcam/frame_buffer.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

inline std::unique_ptr<ChildProcess> vcamHelper(std::vector<std::string> args) {
    args.insert(args.begin(), VCAM_HELPER);
    return std::make_unique<ChildProcess>(args);
}

inline std::string runVcamHelper(std::vector<std::string> args) {
    auto child = vcamHelper(std::move(args));
    std::string line = child->readLine();
    child->wait();
    return line;
}

// Frame number n as the helper sends it: n in the first 8 bytes, then bytes that depend on n.
inline void fillFrame(std::vector<uint8_t>& frame, uint64_t n) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + n);
    std::memcpy(frame.data(), &n, sizeof n);
}

inline bool channelNameExists() {
    return platform::kernel::namedObjectHeld(platform::kernel::ObjectKind::Mapping, vcam::kFlvChannel.mapping);
}

class Clock {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    void restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Polls `condition` every millisecond for up to `limit` seconds; true once it holds.
template <typename F>
bool eventually(F condition, double limit) {
    Clock clock;
    while (clock.seconds() < limit) {
        if (condition()) return true;
        usleep(1000);
    }
    return condition();
}
