// A camera library's identity as a COM class and a video input device. The COM server code is
// shared by the camera libraries; each defines these once, in its own identity file.
#pragma once

#include "platform/windows.h"
#include "vcam/frame_buffer.h"

namespace vcam {

// The one class that the library serves.
extern const CLSID kCameraClassId;
// The name consumers list the camera by (also the class's registry name).
extern const WCHAR kCameraFriendlyName[];
// The frame channel that the library's filters read.
extern const ChannelNames kCameraChannel;

}  // namespace vcam
