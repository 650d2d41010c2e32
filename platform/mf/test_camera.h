// Declared test cameras: one JSON file per camera in $XDG_CONFIG_HOME/vyx/test-cameras/ (default
// ~/.config), read afresh at every enumeration and activation, so every process sees the same
// devices. The README describes the file format.
#pragma once

#include "platform/mf/provider.h"

namespace platform::mf {

DeviceProvider& testCameraProvider();

}  // namespace platform::mf
