#include "hdcam/sender.h"

#include "hdcam/hd_channel.h"
#include "vcam/frame_buffer.h"
#include "vcam/frame_format.h"
#include "vcam/sender_camera.h"
#include "vcam/timing.h"

#include <cstdio>

namespace {

vcam::InstalledCamera installedCamera{nullptr};

// The capture engine deletes its camera and creates the next one at once, without retrying a
// failed creation; a consumer that streams the old camera lets go of its channel only when it has
// seen the deletion (within milliseconds, longer on a loaded machine). So a creation waits this
// long for the channel of a deleted camera to go; a live camera, or bad arguments, give null at
// once.
constexpr float kDeletedChannelWait = 2.0f;
constexpr float kRetryInterval = 0.005f;

// The frame types of the capture engine, as channel formats.
bool frameFormatOfType(int type, int* format) {
    switch (type) {
    case 0: *format = vcam::FrameFormatRGB24; return true;
    case 1: *format = vcam::FrameFormatNV12; return true;
    default: return false;
    }
}

// What is wrong with a creation's arguments, in the words of its refusal.
const char* argumentFault(int width, int height, float fps, int type) {
    int format = 0;
    if (!vcam::frameSidesInRange(width, height)) return "width and height must be from 4 to 16384";
    if (!vcam::frameSidesAligned(width, height)) return "width and height must be multiples of 4";
    if (!(fps >= 0.0f)) return "the frame rate must be 0 or more";
    if (!frameFormatOfType(type, &format)) return "the type must be 0 (BGR24) or 1 (NV12)";
    return "its arguments are out of range";
}

// The capture engine takes a null camera for no failure, so this line is all that tells a user
// why no consumer gets a picture. One per refused creation.
void sayRefused(int width, int height, float fps, int type, const char* why) {
    std::fprintf(stderr, "[hdcam] camera %dx%d at %g fps, type %d, refused: %s\n", width, height, static_cast<double>(fps),
                 type, why);
}

}  // namespace

VCAM_EXPORT void* scCreateCamera(int width, int height, float fps, int type) {
    int format = 0;
    if (!frameFormatOfType(type, &format) || !vcam::FrameBuffer::acceptsFrames(width, height, fps, format)) {
        sayRefused(width, height, fps, type, argumentFault(width, height, fps, type));
        return nullptr;
    }
    Stopwatch waited;
    for (;;) {
        void* camera = vcam::createSenderCamera(installedCamera, hdcam::kHdChannel, width, height, fps, format);
        if (camera) return camera;
        if (installedCamera.load()) {
            sayRefused(width, height, fps, type, "the camera is already in use in this process");
            return nullptr;
        }
        // A name that nobody holds any more went since the attempt (its last consumer let go):
        // tried again, as while consumers of a deleted camera still hold it.
        // Who holds the channel's name, asked without becoming a receiver of another process's camera.
        const vcam::ChannelState holder = vcam::FrameBuffer::peek(hdcam::kHdChannel);
        if (holder != vcam::ChannelState::Active && waited.elapsed() < kDeletedChannelWait) {
            sleepSeconds(kRetryInterval);
            continue;
        }
        switch (holder) {
        case vcam::ChannelState::Active:
            sayRefused(width, height, fps, type, "the camera is already in use by another process");
            break;
        case vcam::ChannelState::Deleted:
            sayRefused(width, height, fps, type,
                       "the camera is already in use: a consumer still holds the one deleted before");
            break;
        case vcam::ChannelState::Free:
            sayRefused(width, height, fps, type, "the system refused its shared memory, a thread or memory");
            break;
        }
        return nullptr;
    }
}

VCAM_EXPORT void scSendFrame(void* camera, const void* frame) {
    vcam::sendSenderFrame(installedCamera, camera, frame, vcam::SenderPacing::None);
}

VCAM_EXPORT void scDeleteCamera(void* camera) { vcam::deleteSenderCamera(installedCamera, camera); }
