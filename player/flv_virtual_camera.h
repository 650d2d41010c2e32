// The stream-fed virtual camera as the player holds it: every call into the camera library goes
// through this member, under its mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class FlvVirtualCamera {
public:
    FlvVirtualCamera() = default;
    ~FlvVirtualCamera();
    FlvVirtualCamera(const FlvVirtualCamera&) = delete;
    FlvVirtualCamera& operator=(const FlvVirtualCamera&) = delete;

    // Deletes the previous camera, if any, and creates a new one; true when it was created. Soon
    // after this member deleted a camera, a failed creation is retried for a short while (until
    // `cancel` is set), as consumers of the deleted camera let go of its channel.
    bool open(int32_t width, int32_t height, int32_t fps, int32_t type, const std::atomic<bool>* cancel = nullptr);
    // Text of the last failed creation; empty after a successful one.
    std::string get_message();
    // 0 when the frame was handed to the library, -1 when nothing was sent.
    int32_t send_frame(const void* frame);
    void close();

private:
    friend class FlvPlayerTestAccess;  // tests hold the mutex to hold the video thread back
    void* handle = nullptr;
    bool active = false;
    std::string message;
    std::mutex mutex;
    // When this member last deleted a camera; none yet when empty.
    std::chrono::steady_clock::time_point deleted_at{};
};
