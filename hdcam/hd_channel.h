// The capture-fed camera's frame channel: the stream-fed camera's channel format under names of its
// own, so both cameras run side by side.
#pragma once

#include "vcam/frame_buffer.h"

namespace hdcam {

inline constexpr vcam::ChannelNames kHdChannel = {"DirectShow VYXCameraHD/NamedMutex",
                                                  "DirectShow VYXCameraHD/SharedMemory"};

}  // namespace hdcam
