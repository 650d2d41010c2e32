// Conversions of one uncompressed camera sample of width x height into an output frame:
// bottom-up BGR24 (layout 0) or NV12 (layout 1). Each takes the sample's length and the
// destination's size, and returns false, touching nothing, when either is too small for the
// conversion's reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capture {

// The largest width or height a conversion takes: strides of three bytes per pixel must fit the
// int that libyuv and swscale take.
inline constexpr uint32_t kMaxDimension = 32768;

// Bytes of one output frame: w * h * 3 (layout 0), w * h * 3 / 2 (layout 1), as the camera sizes
// its frames.
size_t frame_bytes(uint32_t width, uint32_t height, int type);
// Bytes an NV12 picture of this size occupies with luma and chroma stride `width`, counting the
// whole chroma pairs that an odd width or height needs.
size_t nv12_extent(uint32_t width, uint32_t height);

// Layout 0. The source planes are packed with the strides the camera uses.
bool nv12_to_bgr24(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                   size_t destination_size);
bool i420_to_bgr24(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                   size_t destination_size);
bool rgb24_to_bgr24(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                    size_t destination_size);

// Layout 1: the destination is one NV12 frame (luma, then chroma at width * height).
bool nv12_to_nv12(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                  size_t destination_size);
// At widths that are not a multiple of 32 the chroma goes through planes in `scratch`, which is
// only grown.
bool yuy2_to_nv12(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                  size_t destination_size, std::vector<uint8_t>& scratch);
bool i420_to_nv12(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                  size_t destination_size);
bool p010_to_nv12(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                  size_t destination_size);
// The source rows are read bottom row first, through an I420 intermediate kept in `scratch`,
// which is only grown.
bool rgb24_to_nv12(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* destination,
                   size_t destination_size, std::vector<uint8_t>& scratch);

// P010 (16-bit samples, value in the high 10 bits) to NV12, from libyuv's primitives; strides of
// the source in 16-bit samples, as libyuv's 16-bit functions take them.
int P010ToNV12(const uint16_t* src_y, int src_stride_y, const uint16_t* src_uv, int src_stride_uv, uint8_t* dst_y,
               int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width, int height);

}  // namespace capture
