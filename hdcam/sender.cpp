#include "hdcam/sender.h"

#include "hdcam/hd_channel.h"
#include "vcam/sender_camera.h"
#include "vcam/timing.h"

namespace {

vcam::InstalledCamera installedCamera{nullptr};

// The capture engine deletes its camera and creates the next one at once, without retrying a
// failed creation; a consumer that streams the old camera lets go of its channel only when it has
// seen the deletion (within milliseconds). So a creation waits this long for the channel of a
// deleted camera to go; a live camera, or bad arguments, give null at once.
constexpr float kDeletedChannelWait = 1.0f;
constexpr float kRetryInterval = 0.005f;

// The frame types of the capture engine, as channel formats.
bool frameFormatOfType(int type, int* format) {
    switch (type) {
    case 0: *format = vcam::FrameFormatRGB24; return true;
    case 1: *format = vcam::FrameFormatNV12; return true;
    default: return false;
    }
}

// The channel's name is held only by consumers of a deleted camera.
bool onlyDeletedChannelExists() {
    vcam::FrameBuffer old = vcam::FrameBuffer::open(hdcam::kHdChannel);
    return old.header() && !old.isActive();
}

}  // namespace

VCAM_EXPORT void* scCreateCamera(int width, int height, float fps, int type) {
    int format = 0;
    if (!frameFormatOfType(type, &format) || !vcam::FrameBuffer::acceptsFrames(width, height, fps, format))
        return nullptr;
    Stopwatch waited;
    for (;;) {
        void* camera = vcam::createSenderCamera(installedCamera, hdcam::kHdChannel, width, height, fps, format);
        if (camera || installedCamera.load() || waited.elapsed() >= kDeletedChannelWait ||
            !onlyDeletedChannelExists())
            return camera;
        sleepSeconds(kRetryInterval);
    }
}

VCAM_EXPORT void scSendFrame(void* camera, const void* frame) {
    vcam::sendSenderFrame(installedCamera, camera, frame, vcam::SenderPacing::None);
}

VCAM_EXPORT void scDeleteCamera(void* camera) { vcam::deleteSenderCamera(installedCamera, camera); }
