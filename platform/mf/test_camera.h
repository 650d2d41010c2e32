// Declared test cameras: one JSON file per camera in vyx/test-cameras/ of the user's configuration
// folder ($XDG_CONFIG_HOME, default ~/.config: userConfigFolder, as for the registry), read afresh
// at every enumeration and activation, so every process sees the same devices. The README
// describes the file format.
#pragma once

#include "platform/mf/provider.h"

namespace platform::mf {

DeviceProvider& testCameraProvider();

}  // namespace platform::mf
