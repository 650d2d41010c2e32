// The camera behind a sender handle, and the sender operations that a camera library's C
// functions forward to with their own channel names and installed-camera slot.
#pragma once

#include "vcam/frame_buffer.h"
#include "vcam/timing.h"

#include <atomic>

struct SenderCamera {
    vcam::FrameBuffer frameBuffer;
    Stopwatch stopwatch;
    float framerate;
    bool firstFrame;
};

namespace vcam {

// The process's camera of one library: set from null at creation, cleared at deletion; handles
// that differ from it are ignored.
using InstalledCamera = std::atomic<SenderCamera*>;

// Whether sending waits for each frame's due time at the camera's frame rate, or writes at once
// (for a caller already paced by its source).
enum class SenderPacing { FrameRate, None };

void* createSenderCamera(InstalledCamera& installed, const ChannelNames& names, int width, int height,
                         float framerate, int format) noexcept;
void deleteSenderCamera(InstalledCamera& installed, void* camera) noexcept;
void sendSenderFrame(InstalledCamera& installed, void* camera, const void* image,
                     SenderPacing pacing = SenderPacing::FrameRate) noexcept;
bool senderIsConnected(InstalledCamera& installed, void* camera) noexcept;
bool senderWaitForConnection(InstalledCamera& installed, void* camera, float timeout) noexcept;

}  // namespace vcam
