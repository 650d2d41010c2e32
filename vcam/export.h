// Marks the functions that a camera library exports; everything else in the library stays hidden.
#pragma once

#include "platform/windows.h"

#define VCAM_EXPORT extern "C" DECLSPEC_EXPORT
