// What system code includes instead of <windows.h>.
#pragma once

#include "platform/kernel/wintypes.h"
#include "platform/kernel/winbase.h"
