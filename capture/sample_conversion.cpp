#include "capture/sample_conversion.h"

#include "vcam/frame_format.h"

#include <climits>
#include <cstring>

#include <libyuv.h>

namespace capture {
namespace {

// Widths at which libyuv's YUY2ToNV12 gets every column right.
constexpr uint32_t kYuy2ToNv12Block = 32;

// The upper limit also keeps the arithmetic in range: 32768 * 3 = 98304 fits an int stride, and
// 32768 * 32768 = 2^30 pixels fit 32 bits.
bool usable(const uint8_t* sample, uint32_t width, uint32_t height, const uint8_t* destination) {
    return sample && destination && width >= 1 && height >= 1 && width <= kMaxDimension && height <= kMaxDimension;
}

// One byte past the last one that `rows` rows of `row_bytes` at `stride` from `offset` touch.
size_t extent(size_t offset, size_t rows, size_t stride, size_t row_bytes) {
    // The last row counts only its own bytes, not a full stride: 3 rows of 7 bytes at stride 10
    // from offset 0 end at 27.
    return rows == 0 ? offset : offset + (rows - 1) * stride + row_bytes;
}

// Chroma covers pixel pairs, so an odd count needs one more sample: 5 gives 3.
size_t half_up(uint32_t v) { return (static_cast<size_t>(v) + 1) / 2; }

// Bytes that reading an I420 picture with chroma stride w / 2 and the V plane at `v_offset` needs.
size_t i420_extent(uint32_t w, uint32_t h, size_t v_offset) {
    // For 5 x 3 with V at 18, the U plane ends at 15 + 2 + 3 = 20 and the V plane at 18 + 2 + 3 =
    // 23, so 23 bytes are needed.
    const size_t luma = static_cast<size_t>(w) * h;
    size_t end = extent(luma, half_up(h), w / 2, half_up(w));
    size_t v_end = extent(v_offset, half_up(h), w / 2, half_up(w));
    if (v_end > end) end = v_end;
    return luma > end ? luma : end;
}

}  // namespace

size_t frame_bytes(uint32_t width, uint32_t height, int type) {
    return static_cast<size_t>(vcam::frameSize(width, height, type));
}

// At 5 x 3 the luma takes 15 bytes and the two chroma rows of 6 bytes at stride 5 end at 15 + 5 +
// 6 = 26, while frame_bytes gives 22.
size_t nv12_extent(uint32_t width, uint32_t height) {
    const size_t luma = static_cast<size_t>(width) * height;
    const size_t end = extent(luma, half_up(height), width, 2 * half_up(width));
    return end > luma ? end : luma;
}

bool nv12_to_bgr24(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size) {
    if (!usable(sample, w, h, dst) || length < nv12_extent(w, h) || dst_size < frame_bytes(w, h, 0)) return false;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    // The chroma plane follows the luma directly, and the negative height writes the bottom row
    // first.
    libyuv::NV12ToRGB24(sample, iw, sample + static_cast<size_t>(w) * h, iw, dst, iw * 3, iw, -ih);
    return true;
}

bool i420_to_bgr24(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size) {
    if (!usable(sample, w, h, dst)) return false;
    const size_t luma = static_cast<size_t>(w) * h;
    // At 1280 x 720 the U plane starts at 921600 and V at 921600 + 230400 = 1152000.
    const size_t v_offset = luma + (static_cast<size_t>(h) * (w / 2)) / 2;
    if (length < i420_extent(w, h, v_offset) || dst_size < frame_bytes(w, h, 0)) return false;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    libyuv::I420ToRGB24(sample, iw, sample + luma, iw / 2, sample + v_offset, iw / 2, dst, iw * 3, iw, -ih);
    return true;
}

bool rgb24_to_bgr24(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size) {
    const size_t bytes = frame_bytes(w, h, 0);
    if (!usable(sample, w, h, dst) || length < bytes || dst_size < bytes) return false;
    // Byte order and row order pass through unchanged; unlike the YUV converters, nothing is
    // flipped here.
    std::memcpy(dst, sample, bytes);
    return true;
}

bool nv12_to_nv12(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size) {
    if (!usable(sample, w, h, dst) || length < nv12_extent(w, h) || dst_size < nv12_extent(w, h)) return false;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const size_t luma = static_cast<size_t>(w) * h;
    libyuv::NV12Copy(sample, iw, sample + luma, iw, dst, iw, dst + luma, iw, iw, ih);
    return true;
}

bool yuy2_to_nv12(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size,
                  std::vector<uint8_t>& scratch) {
    if (!usable(sample, w, h, dst)) return false;
    const size_t needed = extent(0, h, 2 * static_cast<size_t>(w), 4 * half_up(w));
    if (length < needed || dst_size < nv12_extent(w, h)) return false;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    uint8_t* chroma = dst + static_cast<size_t>(w) * h;
    if (w % kYuy2ToNv12Block == 0) {
        libyuv::YUY2ToNV12(sample, iw * 2, dst, iw, chroma, iw, iw, ih);
        return true;
    }
    // libyuv's YUY2ToNV12 mixes up the chroma of the last columns at some other widths: go
    // through planar chroma instead.
    const int cw = (iw + 1) / 2, ch = (ih + 1) / 2;
    const size_t plane = static_cast<size_t>(cw) * ch;
    if (scratch.size() < 2 * plane) scratch.resize(2 * plane);
    uint8_t* u = scratch.data();
    uint8_t* v = u + plane;
    libyuv::YUY2ToI420(sample, iw * 2, dst, iw, u, cw, v, cw, iw, ih);
    libyuv::MergeUVPlane(u, cw, v, cw, chroma, iw, cw, ch);
    return true;
}

bool i420_to_nv12(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size) {
    if (!usable(sample, w, h, dst)) return false;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t v_offset = luma + static_cast<size_t>(h / 2) * (w / 2);
    if (length < i420_extent(w, h, v_offset) || dst_size < nv12_extent(w, h)) return false;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    libyuv::I420ToNV12(sample, iw, sample + luma, iw / 2, sample + v_offset, iw / 2, dst, iw, dst + luma, iw, iw, ih);
    return true;
}

// Source strides count 16-bit words, destination strides count bytes. Returns 0 when converted and
// -1 for a null plane, a width below 1 or a height of 0.
int P010ToNV12(const uint16_t* src_y, int src_stride_y, const uint16_t* src_uv, int src_stride_uv, uint8_t* dst_y,
               int dst_stride_y, uint8_t* dst_uv, int dst_stride_uv, int width, int height) {
    if (!src_y || !src_uv || !dst_y || !dst_uv || width <= 0 || height == 0) return -1;
    if (height < 0) {  // a negative height flips the picture, as in libyuv
        height = -height;
        const int chroma_rows = (height + 1) / 2;
        // Flipping starts at the last row and walks backwards through negated strides: a height of
        // 4 starts at luma row 3 and chroma row 1.
        src_y += static_cast<ptrdiff_t>(height - 1) * src_stride_y;
        src_uv += static_cast<ptrdiff_t>(chroma_rows - 1) * src_stride_uv;
        src_stride_y = -src_stride_y;
        src_stride_uv = -src_stride_uv;
    }
    // The 10 bits sit at the top of each 16-bit word: scale 256 keeps its high byte.
    constexpr int kHighByte = 256;
    // A 10-bit value of 512 is stored as 0x8000 and comes out as 0x80, which is 128; the two
    // lowest bits are lost.
    libyuv::Convert16To8Plane(src_y, src_stride_y, dst_y, dst_stride_y, kHighByte, width, height);
    // Interleaved UV is treated as one plane with two values per pixel pair, so a width of 5 gives
    // 6 values per row.
    libyuv::Convert16To8Plane(src_uv, src_stride_uv, dst_uv, dst_stride_uv, kHighByte, 2 * ((width + 1) / 2),
                              (height + 1) / 2);
    return 0;
}

bool p010_to_nv12(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size) {
    if (!usable(sample, w, h, dst)) return false;
    const size_t row = 2 * static_cast<size_t>(w);
    const size_t luma_bytes = row * h;
    // A chroma pair takes four bytes here: at 5 x 3 the luma is 30 bytes and the chroma ends at 30
    // + 10 + 12 = 52.
    const size_t needed = extent(luma_bytes, half_up(h), row, 4 * half_up(w));
    if (length < needed || dst_size < nv12_extent(w, h)) return false;
    // Media Foundation buffers are at least 16-bit aligned; a misaligned one is not read as words.
    if (reinterpret_cast<uintptr_t>(sample) % alignof(uint16_t) != 0) return false;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const auto* y = reinterpret_cast<const uint16_t*>(sample);
    const auto* uv = reinterpret_cast<const uint16_t*>(sample + luma_bytes);
    // A row of 2 * w bytes is w words long, so the width serves as the source stride as well.
    return P010ToNV12(y, iw, uv, iw, dst, iw, dst + static_cast<size_t>(w) * h, iw, iw, ih) == 0;
}

bool rgb24_to_nv12(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* dst, size_t dst_size,
                   std::vector<uint8_t>& scratch) {
    if (!usable(sample, w, h, dst) || length < frame_bytes(w, h, 0) || dst_size < nv12_extent(w, h)) return false;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t q = static_cast<size_t>(static_cast<int32_t>(w * h) >> 2);
    const size_t needed = i420_extent(w, h, luma + q);
    const size_t planned = luma + 2 * q;
    // At 5 x 3 the planes add up to 21 bytes but their last row ends at 23, so the larger count is
    // taken. The buffer only grows, which lets later frames of the same size reuse it.
    if (scratch.size() < (needed > planned ? needed : planned)) scratch.resize(needed > planned ? needed : planned);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    uint8_t* sy = scratch.data();
    uint8_t* su = sy + luma;
    uint8_t* sv = su + q;
    // The negative height turns the bottom-up input into top-down planes, the row order of the
    // NV12 output.
    libyuv::RGB24ToI420(sample, iw * 3, sy, iw, su, iw / 2, sv, iw / 2, iw, -ih);
    libyuv::I420ToNV12(sy, iw, su, iw / 2, sv, iw / 2, dst, iw, dst + luma, iw, iw, ih);
    return true;
}

}  // namespace capture
