// What system code includes for audio output: MMDevice endpoints, their properties, WASAPI and
// the multimedia class scheduler.
#pragma once

#include "platform/windows.h"
#include "platform/com/objbase.h"
#include "platform/audio/propsys.h"
#include "platform/audio/functiondiscoverykeys_devpkey.h"
#include "platform/audio/mmdeviceapi.h"
#include "platform/audio/audioclient.h"
#include "platform/audio/avrt.h"
