// Camera enumeration: the video capture devices that Media Foundation knows, each with the native
// formats of its first video stream. PyVideoCapture::enumerate_cameras returns
// enumerate_camera_devices(); it needs nothing but Media Foundation started (MFStartup) in the
// process, and blocks while it opens every device in turn.
#pragma once

#include <vector>

#include "capture/camera_info.h"
#include "platform/mfapi.h"

// One entry per device in the order MFEnumDeviceSources gives them. Raises nothing and prints
// nothing: a failing enumeration gives an empty list, a device that cannot be opened is listed
// without formats.
std::vector<CameraInfo> enumerate_camera_devices();

// The subtype's name: "MJPEG", "NV12", "YUY2", "I420", "RGB24", "P10", else its 38-character
// registry text ("{XXXXXXXX-...}"), empty if that cannot be made.
WString camera_subtype_name(REFGUID subtype);

// Keeps the first format of every "%ux%u@%ufps-%s" key (width, height, fps, subtype_name), in place.
void remove_duplicate_formats(std::vector<CameraFormat>& formats);
