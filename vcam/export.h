// Marks the functions that a camera library exports; everything else in the library stays hidden.
#pragma once

#define VCAM_EXPORT extern "C" __attribute__((visibility("default")))
