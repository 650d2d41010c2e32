// The pixel layouts of the cameras' frames (the format argument of the create functions) and the
// size of one frame of each. Header only, for every sender that sizes its frames.
#pragma once

#include <cstdint>

namespace vcam {

enum FrameFormat : int {
    FrameFormatRGB24 = 0,  // B, G, R; bottom row first; stride width * 3
    FrameFormatNV12 = 1,   // luma plane, then interleaved U/V at half resolution; stride width
};

// Bytes of one frame: width * height * 3 / 2 for NV12, width * height * 3 for RGB24 (and for any
// other format value, as a channel's header is read).
constexpr uint64_t frameSize(uint64_t width, uint64_t height, int format) {
    return format == FrameFormatNV12 ? width * height * 3 / 2 : width * height * 3;
}

}  // namespace vcam
