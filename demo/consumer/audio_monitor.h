// Listens to what the default speaker plays, from its PulseAudio monitor source, and tells
// whether sound is playing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace demo {

class AudioMonitor {
public:
    struct Level {
        bool listening = false;      // the monitor is recording
        std::string error;           // why not, when not
        double peak_dbfs = -200.0;   // loudest sample of the last second
        double audible_seconds = 0;  // time with sound above kAudibleDbfs so far
    };

    // Anything above this is sound rather than silence or dither.
    static constexpr double kAudibleDbfs = -60.0;

    AudioMonitor();
    ~AudioMonitor();
    AudioMonitor(const AudioMonitor&) = delete;
    AudioMonitor& operator=(const AudioMonitor&) = delete;

    Level level();

private:
    void run();

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Level level_;
    std::chrono::steady_clock::time_point window_start_;
    double window_peak_ = 0;
    std::thread thread_;
};

}  // namespace demo
