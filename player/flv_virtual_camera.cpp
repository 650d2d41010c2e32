#include "player/flv_virtual_camera.h"

#include <thread>

#include "vcam/sender.h"

namespace {

// A consumer that streams a deleted camera lets go of its channel once it has seen the deletion,
// within milliseconds (longer on a loaded machine); until then a new creation fails. The
// capture-fed camera's creation waits as long for the same reason.
constexpr auto kDeletedChannelWait = std::chrono::seconds(2);
constexpr auto kRetryInterval = std::chrono::milliseconds(5);

}  // namespace

FlvVirtualCamera::~FlvVirtualCamera() { close(); }

bool FlvVirtualCamera::open(int32_t width, int32_t height, int32_t fps, int32_t type,
                            const std::atomic<bool>* cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    // Deleted and created back to back, with no frame sent in between.
    if (handle) {
        scDeleteCameraFlv(handle);
        handle = nullptr;
        deleted_at = std::chrono::steady_clock::now();
    }
    active = false;
    const bool deleted_lately = deleted_at != std::chrono::steady_clock::time_point{};
    for (;;) {
        handle = scCreateCameraFlv(width, height, static_cast<float>(fps), type);
        if (handle || !deleted_lately || (cancel && *cancel) ||
            std::chrono::steady_clock::now() - deleted_at >= kDeletedChannelWait)
            break;
        std::this_thread::sleep_for(kRetryInterval);
    }
    if (!handle) {
        message = "failed to create FLV virtual camera (already in use?)";
        return false;
    }
    active = true;
    message.clear();
    return true;
}

std::string FlvVirtualCamera::get_message() {
    std::lock_guard<std::mutex> lock(mutex);
    return message;
}

int32_t FlvVirtualCamera::send_frame(const void* frame) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active || !handle || !frame) return -1;
    scSendFrameFlv(handle, frame);
    return 0;
}

void FlvVirtualCamera::close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (handle) {
        scDeleteCameraFlv(handle);
        handle = nullptr;
        deleted_at = std::chrono::steady_clock::now();
    }
    active = false;
}
