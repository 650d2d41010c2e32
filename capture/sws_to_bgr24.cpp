/*
 * Converts a camera sample to bottom-up BGR24 with swscale, keeping the context between calls and
 * rebuilding it when the format or size changes. convert() checks the sizes and points the source
 * frame at the caller's bytes without copying them. Widths that are a multiple of 16 are then
 * scaled straight into the destination; others go through top_down and are copied out in reverse
 * row order. The cached members are changed without a lock, so calls on one object must not
 * overlap.
 */
#include "capture/sws_to_bgr24.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace {
// Same bound as the libyuv conversions: three bytes per pixel must fit an int stride.
constexpr uint32_t kMaxDimension = 32768;
// Widths at which swscale writes each BGR24 row exactly.
constexpr uint32_t kExactRowWidth = 16;
// Room after the top-down picture for the last row's overrun (at most one vector of pixels).
constexpr size_t kRowOverrun = 64;
}  // namespace

SwsToBgr24::~SwsToBgr24() {
    release();
    if (sws_src_frame) av_frame_free(&sws_src_frame);
}

void SwsToBgr24::release() {
    std::vector<uint8_t>().swap(top_down);
    if (sws_dst_frame) av_frame_free(&sws_dst_frame);
    if (sws) {
        sws_freeContext(sws);
        sws = nullptr;
    }
    sws_format = -1;
    sws_width = 0;
    sws_height = 0;
}

bool SwsToBgr24::convert(int av_format, const uint8_t* sample, size_t length, uint32_t w, uint32_t h,
                         uint8_t* destination, size_t destination_size) {
    if (!sample || !destination || w < 1 || h < 1 || w > kMaxDimension || h > kMaxDimension) return false;
    const auto format = static_cast<AVPixelFormat>(av_format);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const int needed = av_image_get_buffer_size(format, iw, ih, 1);
    if (needed < 0 || length < static_cast<size_t>(needed)) return false;
    if (destination_size < static_cast<size_t>(w) * h * 3) return false;
    if (!sws_src_frame && !(sws_src_frame = av_frame_alloc())) return false;
    if (av_image_fill_arrays(sws_src_frame->data, sws_src_frame->linesize, sample, format, iw, ih, 1) < 0)
        return false;
    if (av_format != sws_format || iw != sws_width || ih != sws_height) {
        // The key is stored only once both objects exist. If either allocation fails, sws_format
        // stays -1, so the next call comes back here and frees whatever was half made.
        release();
        sws_dst_frame = av_frame_alloc();
        if (!sws_dst_frame) return false;
        sws = sws_getContext(iw, ih, format, iw, ih, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) return false;
        sws_format = av_format;
        sws_width = iw;
        sws_height = ih;
    }
    const size_t row = static_cast<size_t>(w) * 3;
    if (w % kExactRowWidth == 0) {
        // Last row first with a negative line size: the slot is bottom-up.
        sws_dst_frame->data[0] = destination + static_cast<size_t>(h - 1) * row;
        // For 640 x 480 a row is 1920 bytes: writing starts at byte 919680 and steps back 1920 per
        // row, so the picture's last row lands at offset 0.
        sws_dst_frame->linesize[0] = -iw * 3;
        sws_scale(sws, sws_src_frame->data, sws_src_frame->linesize, 0, ih, sws_dst_frame->data,
                  sws_dst_frame->linesize);
        return true;
    }
    if (top_down.size() < row * h + kRowOverrun) top_down.resize(row * h + kRowOverrun);
    sws_dst_frame->data[0] = top_down.data();
    sws_dst_frame->linesize[0] = iw * 3;
    sws_scale(sws, sws_src_frame->data, sws_src_frame->linesize, 0, ih, sws_dst_frame->data, sws_dst_frame->linesize);
    // Only whole rows of w * 3 bytes are copied, which leaves the overrun behind in top_down.
    for (uint32_t y = 0; y < h; ++y) std::memcpy(destination + (h - 1 - y) * row, top_down.data() + y * row, row);
    return true;
}
