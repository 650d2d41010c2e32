// The camera's identity as a COM class and a video input device.
#pragma once

#include "platform/windows.h"

namespace vcam {

// {8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F7081}: the one class that libvyxflvcam serves.
inline constexpr CLSID CLSID_CameraFilter = {0x8F3D2B1C, 0x5E7A, 0x4C9D, {0xA1, 0xB2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};

// The name consumers list the camera by.
inline constexpr const WCHAR* kCameraFriendlyName = u"VYX HD Webcam";

}  // namespace vcam
