// The process-wide holder of the capture-fed virtual camera, and the three functions of the
// camera library that the capture engine imports.
#pragma once

#include <mutex>

// The camera library's own declarations, so that a change of its functions fails this build.
#include "hdcam/sender.h"

// One per process, shared by every capture object. Its mutex serialises every library call but
// the delete at process exit.
class HdVirtualCamera {
public:
    // The process's holder; its first use registers the exit-time delete.
    static HdVirtualCamera& instance();

    // Sends one frame when a camera is held and active: 0 once sent, -1 without a library call.
    int send_frame(const void* frame);
    // Deletes the camera held, if any; in every case no more frames are sent.
    void close();
    // Deletes the camera still held and creates one for the next run; a null result is kept as it
    // is (no frames are sent then).
    void recreate(int width, int height, float fps, int type);

    // Exit-time handler: deletes the camera still held. Takes no lock: nothing else of the
    // engine runs then.
    ~HdVirtualCamera();

    constexpr HdVirtualCamera() = default;
    HdVirtualCamera(const HdVirtualCamera&) = delete;
    HdVirtualCamera& operator=(const HdVirtualCamera&) = delete;

private:
    bool created = false;
    bool active = false;
    void* handle = nullptr;
    std::mutex mutex;
};
