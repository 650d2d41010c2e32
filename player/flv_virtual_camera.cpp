/*
 * Holds at most one camera handle and serialises its creation, use and deletion under one mutex,
 * so that no frame goes to a handle which another thread is deleting. A failed creation leaves the
 * object closed with a text to read.
 */
#include "player/flv_virtual_camera.h"

#include "vcam/sender.h"

FlvVirtualCamera::~FlvVirtualCamera() { close(); }

bool FlvVirtualCamera::open(int32_t width, int32_t height, int32_t fps, int32_t type) {
    std::lock_guard<std::mutex> lock(mutex);
    // Deleted and created back to back, with no frame sent in between.
    if (handle) {
        scDeleteCameraFlv(handle);
        handle = nullptr;
    }
    active = false;
    handle = scCreateCameraFlv(width, height, static_cast<float>(fps), type);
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

// A repeated call finds no handle and deletes nothing, so the destructor may follow an explicit
// close.
void FlvVirtualCamera::close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (handle) {
        scDeleteCameraFlv(handle);
        handle = nullptr;
    }
    active = false;
}
