// One camera as a capture program uses it: found in the video-input-device category by its
// friendly name, connected to a sample sink in a filter graph of its own and run. Counts what
// arrives and keeps the newest picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "demo/consumer/picture.h"
#include "platform/dshow/dshow.h"
#include "platform/dshow/sink.h"

namespace demo {

struct CameraStats {
    std::uint64_t samples = 0;       // samples delivered (the camera repeats a picture while none comes)
    std::uint64_t new_pictures = 0;  // samples whose picture differs from the one before
    double seconds = 0;              // from the first to the last sample
    std::vector<double> latency_ms;  // per new picture that carried the stamp bar
};

class CameraSession {
public:
    explicit CameraSession(WString friendly_name);
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // Finds, connects and runs the camera. False, with the reason, while the device is missing or
    // has no picture yet (a camera opened before its sender exists stays empty, so it is let go
    // and tried again later).
    bool try_open(std::string* why);
    bool is_open() const { return control_ != nullptr; }
    // Stops the graph; no sample arrives after it returns.
    void close();

    int width() const { return width_; }
    int height() const { return height_; }
    PixelLayout layout() const { return layout_; }
    CameraStats stats();
    std::optional<Picture> latest();

private:
    static void on_sample(void* context, const SampleSinkFrame* frame);
    void receive(const SampleSinkFrame* frame);
    void release();

    WString name_;
    IBaseFilter* camera_ = nullptr;
    IBaseFilter* sink_ = nullptr;
    IGraphBuilder* graph_ = nullptr;
    IMediaControl* control_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    PixelLayout layout_ = PixelLayout::RGB24;

    std::mutex mutex_;  // guards what follows; taken on the streaming thread for every sample
    CameraStats stats_;
    std::chrono::steady_clock::time_point first_, last_;
    std::uint64_t last_hash_ = 0;
    Picture picture_;
};

// Wall-clock milliseconds, the clock of the publisher's stamp bar.
std::uint64_t wall_clock_ms();

}  // namespace demo
