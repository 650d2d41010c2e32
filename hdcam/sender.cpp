#include "hdcam/sender.h"

#include "hdcam/hd_channel.h"
#include "vcam/sender_camera.h"

namespace {

vcam::InstalledCamera installedCamera{nullptr};

// The frame types of the capture engine, as channel formats.
bool frameFormatOfType(int type, int* format) {
    switch (type) {
    case 0: *format = vcam::FrameFormatRGB24; return true;
    case 1: *format = vcam::FrameFormatNV12; return true;
    default: return false;
    }
}

}  // namespace

VCAM_EXPORT void* scCreateCamera(int width, int height, float fps, int type) {
    int format = 0;
    if (!frameFormatOfType(type, &format)) return nullptr;
    return vcam::createSenderCamera(installedCamera, hdcam::kHdChannel, width, height, fps, format);
}

VCAM_EXPORT void scSendFrame(void* camera, const void* frame) {
    vcam::sendSenderFrame(installedCamera, camera, frame, vcam::SenderPacing::None);
}

VCAM_EXPORT void scDeleteCamera(void* camera) { vcam::deleteSenderCamera(installedCamera, camera); }
