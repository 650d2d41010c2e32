// The capture-fed camera's functions, exported with C linkage by libvyxhdcam. The caller
// serialises all calls; a process has at most one camera at a time.
#pragma once

#include "vcam/export.h"

// A camera for frames of width x height (multiples of 4, 4..16384) of type 0 (BGR24, bottom row
// first) or 1 (NV12) at `fps` (not negative; announced to consumers, not enforced); null on failure
// or while a camera exists, with one line on standard error that says why. While only consumers of
// a deleted camera still hold the channel, it waits up to 2 s for them to let go (a streaming one
// does within milliseconds).
VCAM_EXPORT void* scCreateCamera(int width, int height, float fps, int type);
// Copies one frame of the camera's layout into its channel at once (the caller is paced by its
// source); the frame may be reused as soon as the call returns. Null and unknown handles are
// ignored.
VCAM_EXPORT void scSendFrame(void* camera, const void* frame);
// Ends the camera; consumers see it go at once. Null and unknown handles are ignored.
VCAM_EXPORT void scDeleteCamera(void* camera);
