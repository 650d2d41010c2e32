// What system code includes instead of <mfapi.h>, <mfidl.h>, <mfreadwrite.h> and <mferror.h>:
// Media Foundation start-up, attributes and media types, capture-device enumeration and
// activation, media sources, the source reader, samples and buffers.
#pragma once

#include "platform/windows.h"
#include "platform/com/objbase.h"
#include "platform/mf/mfapi.h"
