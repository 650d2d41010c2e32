// The pixel layouts of the cameras' frames (the format argument of the create functions), the sizes
// a camera takes and the bytes of one frame of each. Header only, for every sender that sizes its
// frames.
#pragma once

#include <cstdint>

namespace vcam {

enum FrameFormat : int {
    FrameFormatRGB24 = 0,  // B, G, R; bottom row first; stride width * 3
    FrameFormatNV12 = 1,   // luma plane, then interleaved U/V at half resolution; stride width
};

// The sides of every camera's frames: multiples of 4 from 4 to 16384.
inline constexpr int kMinFrameSide = 4;
inline constexpr int kMaxFrameSide = 16384;

// The rule's two halves, for callers that say which one a size breaks.
constexpr bool frameSidesAligned(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width % 4 == 0 && height % 4 == 0;
}
constexpr bool frameSidesInRange(int64_t width, int64_t height) {
    return width >= kMinFrameSide && width <= kMaxFrameSide && height >= kMinFrameSide && height <= kMaxFrameSide;
}
// Whether width x height is a camera's frame size.
constexpr bool validFrameSize(int64_t width, int64_t height) {
    return frameSidesAligned(width, height) && frameSidesInRange(width, height);
}

// Bytes of one frame: width * height * 3 / 2 for NV12, width * height * 3 for RGB24 (and for any
// other format value, as a channel's header is read).
constexpr uint64_t frameSize(uint64_t width, uint64_t height, int format) {
    return format == FrameFormatNV12 ? width * height * 3 / 2 : width * height * 3;
}

}  // namespace vcam
