// The swscale conversion of packed YUY2 and P010 samples into bottom-up BGR24.
#pragma once

#include "scaler/guarded_scaler.h"

#include <cstddef>
#include <cstdint>

struct SwsToBgr24 {
    // Converts one sample of `av_format` (an AVPixelFormat) at w x h into `destination`
    // (w * h * 3 bytes, bottom row first). False, writing nothing, when the sample is shorter
    // than the format needs, the destination is too small, or no context can be made.
    bool convert(int av_format, const uint8_t* sample, size_t length, uint32_t width, uint32_t height,
                 uint8_t* destination, size_t destination_size);
    // Frees the cached context and the scratch picture.
    void release() { scaler.release(); }

    scaler::GuardedScaler scaler;
};
