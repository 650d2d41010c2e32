/*
 * Exports the sender functions as thin forwards to the shared sender code, binding them to one
 * process-wide camera slot and to the kFlvChannel names.
 */
#include "vcam/sender.h"

#include "vcam/sender_camera.h"

namespace {

// Null while no camera exists. A handle passed to the functions below takes effect only while it
// equals this value.
vcam::InstalledCamera installedCamera{nullptr};

}  // namespace

VCAM_EXPORT void* scCreateCameraFlv(int width, int height, float framerate, int format) {
    return vcam::createSenderCamera(installedCamera, vcam::kFlvChannel, width, height, framerate, format);
}

VCAM_EXPORT void scDeleteCameraFlv(void* camera) { vcam::deleteSenderCamera(installedCamera, camera); }

VCAM_EXPORT void scSendFrameFlv(void* camera, const void* image) {
    vcam::sendSenderFrame(installedCamera, camera, image);
}

VCAM_EXPORT bool scIsConnectedFlv(void* camera) { return vcam::senderIsConnected(installedCamera, camera); }

VCAM_EXPORT bool scWaitForConnectionFlv(void* camera, float timeout) {
    return vcam::senderWaitForConnection(installedCamera, camera, timeout);
}
