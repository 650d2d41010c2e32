// The stream-fed camera's sender functions, exported with C linkage by libvyxflvcam.
// The caller serialises all calls on one handle; a process has at most one camera at a time.
#pragma once

#include "vcam/export.h"

// A camera for frames of width x height (multiples of 4, 4..16384) in format 0 (RGB24, bottom-up)
// or 1 (NV12), paced to `framerate` (0: not paced); null on failure.
VCAM_EXPORT void* scCreateCameraFlv(int width, int height, float framerate, int format);
// Ends the camera; receivers see it go at once. Null and unknown handles are ignored.
VCAM_EXPORT void scDeleteCameraFlv(void* camera);
// Waits for the frame's due time, then copies one frame into the channel.
VCAM_EXPORT void scSendFrameFlv(void* camera, const void* image);
// Whether a receiver holds the camera open (its beat seen within 0.5 s).
VCAM_EXPORT bool scIsConnectedFlv(void* camera);
// Waits until a receiver holds the camera open; false at the end of a positive time-out.
VCAM_EXPORT bool scWaitForConnectionFlv(void* camera, float timeout);
