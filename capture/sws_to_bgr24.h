// The cached swscale conversion of packed YUY2 and P010 samples into bottom-up BGR24.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

struct SwsToBgr24 {
    SwsToBgr24() = default;
    ~SwsToBgr24();
    SwsToBgr24(const SwsToBgr24&) = delete;
    SwsToBgr24& operator=(const SwsToBgr24&) = delete;

    // Converts one sample of `av_format` (an AVPixelFormat) at w x h into `destination`
    // (w * h * 3 bytes, bottom row first). False, writing nothing, when the sample is shorter
    // than the format needs, the destination is too small, or a frame or context cannot be made.
    bool convert(int av_format, const uint8_t* sample, size_t length, uint32_t width, uint32_t height,
                 uint8_t* destination, size_t destination_size);
    // Frees the destination frame and the cached context (the source frame is kept).
    void release();

    AVFrame* sws_src_frame = nullptr;  // describes the sample's planes
    AVFrame* sws_dst_frame = nullptr;  // describes the slot
    SwsContext* sws = nullptr;
    int sws_format = -1;  // key of the cached context; -1: none
    int sws_width = 0;
    int sws_height = 0;
    // Top-down picture for widths at which swscale's vector code writes whole pixel groups past
    // the end of a row: with a negative line size those bytes would land on the row written
    // before, and past the slot's end.
    std::vector<uint8_t> top_down;
};
