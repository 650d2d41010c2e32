// The value records that camera enumeration returns.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/windows.h"

// One native format of a device.
struct CameraFormat {
    uint32_t width = 0;   // upper half of MF_MT_FRAME_SIZE; 0 when the type has no frame size
    uint32_t height = 0;  // lower half of MF_MT_FRAME_SIZE; 0 when the type has no frame size
    uint32_t fps = 0;     // MF_MT_FRAME_RATE numerator / denominator rounded down; 0 without a rate
    GUID subtype = GUID_NULL;  // MF_MT_SUBTYPE; GUID_NULL when the type has none
    WString subtype_name;      // "MJPEG", "NV12", ..., "P10", or the GUID's registry text
};

// One video capture device.
struct CameraInfo {
    WString name;       // friendly name; empty when the device has none
    WString device_id;  // symbolic link; empty when the device has none
    std::vector<CameraFormat> formats;  // native formats, duplicates removed, in the device's order
};
