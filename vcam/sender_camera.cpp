/*
 * Implements a sender camera on top of a frame channel endpoint. Creation opens the channel and
 * installs the camera in the caller's slot; sending, connection queries and deletion first check
 * the handle against that slot. Sending also paces frames with the camera's stopwatch before
 * writing them to the channel.
 */
#include "vcam/sender_camera.h"

#include <new>

namespace vcam {
namespace {

// The handle is compared before anything is read through it, so one that is not installed yields
// null without being dereferenced.
SenderCamera* installedOrNull(InstalledCamera& installed, void* camera) {
    SenderCamera* current = installed.load();
    return camera && camera == current ? current : nullptr;
}

}  // namespace

void* createSenderCamera(InstalledCamera& installed, const ChannelNames& names, int width, int height,
                         float framerate, int format) noexcept {
    FrameBuffer endpoint = FrameBuffer::create(width, height, framerate, format, names);
    if (!endpoint.header()) return nullptr;
    // Out of memory: no camera, and the endpoint going out of scope removes the channel again.
    SenderCamera* camera = new (std::nothrow) SenderCamera{endpoint, Stopwatch(), framerate, true};
    if (!camera) return nullptr;
    SenderCamera* expected = nullptr;
    // Succeeds only while the slot is empty. Otherwise the new camera is deleted, and its channel
    // closes when the local endpoint, the last copy, goes out of scope.
    if (!installed.compare_exchange_strong(expected, camera)) {
        delete camera;
        return nullptr;
    }
    return camera;
}

void deleteSenderCamera(InstalledCamera& installed, void* camera) noexcept {
    if (!camera) return;
    SenderCamera* expected = static_cast<SenderCamera*>(camera);
    // Emptying the slot before the delete makes a second call with the same handle stop here.
    if (!installed.compare_exchange_strong(expected, nullptr)) return;
    SenderCamera* owned = static_cast<SenderCamera*>(camera);
    // Receivers hold the mapping through their own handles and keep seeing the header after this
    // side closes, so the flag must be cleared while the endpoint is still open.
    owned->frameBuffer.markInactive();
    delete owned;
}

void sendSenderFrame(InstalledCamera& installed, void* camera, const void* image, SenderPacing pacing) noexcept {
    SenderCamera* c = installedOrNull(installed, camera);
    // A null image returns before the pacing state changes, so it does not count as the first
    // frame.
    if (!c || !image) return;
    if (pacing == SenderPacing::FrameRate && c->framerate > 0.0f) {
        if (c->firstFrame) {
            c->firstFrame = false;
            c->stopwatch.restart();
        } else {
            // At 25 fps the period is 0.04 s: after 0.03 s the call sleeps 0.01 s, after 0.05 s it
            // writes at once and keeps the cadence, and after 0.07 s it restarts the clock. The
            // branch below uses the time measured before the sleep.
            const float period = 1.0f / c->framerate;
            const float elapsed = c->stopwatch.elapsed();
            if (elapsed < period) sleepSeconds(period - elapsed);
            // Up to half a period late keeps the cadence; later than that restarts it from now.
            if (elapsed < 1.5f * period)
                c->stopwatch.advance(period);
            else
                c->stopwatch.restart();
        }
    }
    c->frameBuffer.writeFrame(image);
}

bool senderIsConnected(InstalledCamera& installed, void* camera) noexcept {
    SenderCamera* c = installedOrNull(installed, camera);
    return c && c->frameBuffer.isConnected();
}

bool senderWaitForConnection(InstalledCamera& installed, void* camera, float timeout) noexcept {
    SenderCamera* c = installedOrNull(installed, camera);
    if (!c) return false;
    Stopwatch stopwatch;
    if (c->frameBuffer.isConnected()) return true;
    for (;;) {
        // A time-out of zero or less never ends the wait; only a connection does.
        if (timeout > 0.0f && stopwatch.elapsed() >= timeout) return false;
        sleepSeconds(0.001f);
        if (c->frameBuffer.isConnected()) return true;
    }
}

}  // namespace vcam
