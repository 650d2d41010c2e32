#include "capture/sws_to_bgr24.h"

#include "capture/sample_conversion.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

bool SwsToBgr24::convert(int av_format, const uint8_t* sample, size_t length, uint32_t w, uint32_t h,
                         uint8_t* destination, size_t destination_size) {
    using capture::kMaxDimension;
    if (!sample || !destination || w < 1 || h < 1 || w > kMaxDimension || h > kMaxDimension) return false;
    const auto format = static_cast<AVPixelFormat>(av_format);
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    const int needed = av_image_get_buffer_size(format, iw, ih, 1);
    if (needed < 0 || length < static_cast<size_t>(needed)) return false;
    if (destination_size < static_cast<size_t>(w) * h * 3) return false;
    uint8_t* planes[4] = {};
    int linesizes[4] = {};
    if (av_image_fill_arrays(planes, linesizes, sample, format, iw, ih, 1) < 0) return false;
    uint8_t* const target[4] = {destination, nullptr, nullptr, nullptr};
    const int stride[4] = {iw * 3, 0, 0, 0};
    return scaler.scale({planes, linesizes, av_format, iw, ih}, {target, stride, AV_PIX_FMT_BGR24, iw, ih, true},
                        SWS_BILINEAR);
}
