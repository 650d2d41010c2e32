#include "vcam/frame_buffer.h"

#include <libyuv.h>

#include <cstring>
#include <new>
#include <vector>

namespace vcam {
namespace {

// I420 planes of the thread's last conversions: grown when too small, never shrunk, freed when the
// thread ends.
thread_local std::vector<uint8_t> scratch;

// For 1280 x 720, luma takes 921600 bytes and each chroma plane 230400, 1382400 in all. The
// pointers hold until a later call on the same thread grows the buffer.
bool scratchPlanes(int width, int height, uint8_t*& y, uint8_t*& u, uint8_t*& v) {
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = luma / 4;
    try {
        if (scratch.size() < luma + 2 * chroma) scratch.resize(luma + 2 * chroma);
    } catch (const std::bad_alloc&) {
        return false;
    }
    y = scratch.data();
    u = y + luma;
    v = u + chroma;
    return true;
}

}  // namespace

void convertFrame(const void* source, int sourceFormat, uint8_t* destination, int outputType, int width, int height) {
    const auto* src = static_cast<const uint8_t*>(source);
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const int halfWidth = width / 2;
    uint8_t *y, *u, *v;
    if (sourceFormat == FrameFormatRGB24 && outputType == OutputFormatRGB24) {
        std::memcpy(destination, src, frameSize(width, height, FrameFormatRGB24));
    } else if (sourceFormat == FrameFormatNV12 && outputType == OutputFormatNV12) {
        std::memcpy(destination, src, frameSize(width, height, FrameFormatNV12));
    } else if (sourceFormat == FrameFormatRGB24 && outputType == OutputFormatYUY2) {
        if (!scratchPlanes(width, height, y, u, v)) return;
        // A negative height reads the bottom-up source from its last row, so the result is upright.
        libyuv::RGB24ToI420(src, width * 3, y, width, u, halfWidth, v, halfWidth, width, -height);
        libyuv::I420ToYUY2(y, width, u, halfWidth, v, halfWidth, destination, width * 2, width, height);
    } else if (sourceFormat == FrameFormatNV12 && outputType == OutputFormatYUY2) {
        if (!scratchPlanes(width, height, y, u, v)) return;
        libyuv::NV12ToI420(src, width, src + pixels, width, y, width, u, halfWidth, v, halfWidth, width, height);
        libyuv::I420ToYUY2(y, width, u, halfWidth, v, halfWidth, destination, width * 2, width, height);
    }
}

}  // namespace vcam
