// The triple buffer between the converting capture thread and the sender thread.
#include "capture/hd_virtual_camera.h"
#include "capture/py_video_capture.h"

#include <chrono>
#include <utility>

namespace {
// The sender re-tests `running` at least this often, also without a notification.
constexpr auto kSendWait = std::chrono::milliseconds(100);
}  // namespace

// Swaps slot indices instead of copying pixels, so the capture side must have finished filling
// write_slot before the call.
void PyVideoCapture::publish_frame(int32_t frame_width, int32_t frame_height, int32_t stride) {
    if (frame_width <= 0 || frame_height <= 0 || stride <= 0) return;
    {
        std::lock_guard<std::mutex> lock(frame_mutex);
        if (running) {
            // From write 0, ready 1, read 2 this gives write 1, ready 0. A ready frame the sender
            // has not taken becomes the write slot and is overwritten, so a slow sender skips
            // frames instead of holding up capture.
            std::swap(write_slot, ready_slot);
            frame_ready = true;
        }
    }
    frame_cv.notify_one();
}

void PyVideoCapture::reset_frame_slots() {
    std::lock_guard<std::mutex> lock(frame_mutex);
    write_slot = 0;
    ready_slot = 1;
    read_slot = 2;
    frame_ready = false;
}

void PyVideoCapture::send_loop() {
    if (!running) return;
    for (;;) {
        std::unique_lock<std::mutex> lock(frame_mutex);
        const auto deadline = std::chrono::steady_clock::now() + kSendWait;
        frame_cv.wait_until(lock, deadline, [this] { return frame_ready || !running; });
        if (!running) return;
        if (frame_ready) {
            std::swap(ready_slot, read_slot);
            const uint8_t* frame = slot[read_slot].data();
            frame_ready = false;
            // The read slot belongs to this thread until its next swap, so the frame is sent
            // unlocked and publishing goes on meanwhile.
            lock.unlock();
            HdVirtualCamera::instance().send_frame(frame);
        } else {
            lock.unlock();
        }
        if (!running) return;
    }
}
