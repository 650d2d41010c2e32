// What system code includes instead of <dshow.h>.
#pragma once

#include "platform/com/objbase.h"
#include "platform/com/objidl.h"
#include "platform/dshow/amvideo.h"
#include "platform/dshow/strmif.h"
#include "platform/dshow/uuids.h"
