#include "capture/hd_virtual_camera.h"

HdVirtualCamera& HdVirtualCamera::instance() {
    // Constant-initialised; its destructor is registered with the exit handlers of the module
    // that holds it at the first call, thread-safely.
    static HdVirtualCamera holder;
    return holder;
}

int HdVirtualCamera::send_frame(const void* frame) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active || !handle) return -1;
    scSendFrame(handle, frame);
    return 0;
}

void HdVirtualCamera::close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (handle) {
        scDeleteCamera(handle);
        handle = nullptr;
    }
    active = false;
}

void HdVirtualCamera::recreate(int width, int height, float fps, int type) {
    std::lock_guard<std::mutex> lock(mutex);
    if (created && handle) scDeleteCamera(handle);
    handle = scCreateCamera(width, height, fps, type);
    created = true;
    active = true;
}

HdVirtualCamera::~HdVirtualCamera() {
    if (created && handle) {
        scDeleteCamera(handle);
        handle = nullptr;
    }
}
