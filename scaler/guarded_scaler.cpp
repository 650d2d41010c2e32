#include "scaler/guarded_scaler.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstring>

namespace scaler {
namespace {

// Destination widths at which swscale writes each row exactly.
constexpr int kExactRowWidth = 16;
// Room after each scratch plane for its last row's overrun (at most one vector of pixels).
constexpr size_t kRowOverrun = 64;

// Rows of plane `plane` of a picture `height` rows high: the chroma planes are subsampled.
int planeRows(const AVPixFmtDescriptor& format, int plane, int height) {
    return plane == 1 || plane == 2 ? AV_CEIL_RSHIFT(height, format.log2_chroma_h) : height;
}

}  // namespace

GuardedScaler::~GuardedScaler() { release(); }

void GuardedScaler::release() {
    if (context_) sws_freeContext(context_);
    context_ = nullptr;
    key_ = Key{};
    for (auto& plane : scratch_) std::vector<uint8_t>().swap(plane);
}

bool GuardedScaler::scale(const SourcePicture& source, const TargetPicture& target, int flags) {
    const Key key{source.format, source.width, source.height, target.format, target.width, target.height, flags};
    if (!context_ || !(key == key_)) {
        release();
        context_ = sws_getContext(source.width, source.height, static_cast<AVPixelFormat>(source.format), target.width,
                                  target.height, static_cast<AVPixelFormat>(target.format), flags, nullptr, nullptr,
                                  nullptr);
        if (!context_) return false;
        key_ = key;
    }
    const auto format = static_cast<AVPixelFormat>(target.format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    int rowBytes[4] = {};
    const int planes = av_pix_fmt_count_planes(format);
    if (!descriptor || planes < 1 || av_image_fill_linesizes(rowBytes, format, target.width) < 0) return false;

    const bool exact = target.width % kExactRowWidth == 0;
    uint8_t* out[4] = {};
    int outStride[4] = {};
    for (int p = 0; p < planes; ++p) {
        const int rows = planeRows(*descriptor, p, target.height);
        if (exact) {
            // In place; bottom-up with the last row first and a negative line size.
            out[p] = target.data[p] + (target.bottomUp ? static_cast<ptrdiff_t>(rows - 1) * target.stride[p] : 0);
            outStride[p] = target.bottomUp ? -target.stride[p] : target.stride[p];
            continue;
        }
        const size_t bytes = static_cast<size_t>(rowBytes[p]) * static_cast<size_t>(rows) + kRowOverrun;
        if (scratch_[p].size() < bytes) scratch_[p].resize(bytes);
        out[p] = scratch_[p].data();
        outStride[p] = rowBytes[p];
    }
    sws_scale(context_, source.data, source.linesize, 0, source.height, out, outStride);
    if (exact) return true;
    for (int p = 0; p < planes; ++p) {
        const int rows = planeRows(*descriptor, p, target.height);
        for (int r = 0; r < rows; ++r) {
            const int to = target.bottomUp ? rows - 1 - r : r;
            std::memcpy(target.data[p] + static_cast<ptrdiff_t>(to) * target.stride[p],
                        scratch_[p].data() + static_cast<size_t>(r) * static_cast<size_t>(rowBytes[p]),
                        static_cast<size_t>(rowBytes[p]));
        }
    }
    return true;
}

}  // namespace scaler
