/*
 * Converts one picture of any supported layout to packed RGB with swscale, encodes that single
 * frame with FFmpeg's PNG encoder and puts the bytes on disk under a temporary name before the
 * final one. write_png runs these steps in order and stops at the first failure with the reason in
 * *error. source_planes only describes the picture's memory, so the picture must outlive the
 * conversion. The small deleters let unique_ptr release the FFmpeg objects on every early return.
 */
#include "demo/consumer/png_snapshot.h"

#include <cstdio>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace demo {

namespace {

std::string av_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Source planes and strides of a picture for swscale; RGB24 rows run bottom-up, so its plane
// starts at the last row with a negative stride.
AVPixelFormat source_planes(const Picture& p, const std::uint8_t* planes[4], int strides[4]) {
    const std::uint8_t* base = p.data.data();
    switch (p.layout) {
    case PixelLayout::YUY2:
        planes[0] = base;
        strides[0] = p.width * 2;
        return AV_PIX_FMT_YUYV422;
    case PixelLayout::NV12:
        planes[0] = base;
        strides[0] = p.width;
        // The interleaved U/V plane follows the luma directly: at 640x480 it starts at byte
        // 307200. Its stride is the full width too, since half as many pairs of two bytes fill a
        // row.
        planes[1] = base + static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
        strides[1] = p.width;
        return AV_PIX_FMT_NV12;
    default:
        // For a 4x2 picture the plane starts at byte 12 with stride -12, so the second row swscale
        // reads is the one at byte 0.
        planes[0] = base + static_cast<std::size_t>(p.height - 1) * static_cast<std::size_t>(p.width) * 3;
        strides[0] = -p.width * 3;
        return AV_PIX_FMT_BGR24;
    }
}

}  // namespace

bool write_png(const Picture& picture, const std::string& path, std::string* error) {
    // This check keeps the plane pointers below inside `data`.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.data.size() < picture_bytes(picture.layout, picture.width, picture.height)) {
        *error = "no complete picture";
        return false;
    }
    const std::uint8_t* planes[4] = {};
    int strides[4] = {};
    const AVPixelFormat source = source_planes(picture, planes, strides);

    std::unique_ptr<AVFrame, FrameFree> rgb(av_frame_alloc());
    if (!rgb) {
        *error = "out of memory";
        return false;
    }
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = picture.width;
    rgb->height = picture.height;
    // The buffer is sized from the format, width and height, so they must be set first. Alignment
    // 0 leaves the row padding to FFmpeg, which is why the conversion uses the frame's own
    // linesize.
    if (int rc = av_frame_get_buffer(rgb.get(), 0); rc < 0) {
        *error = av_text(rc);
        return false;
    }
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(picture.width, picture.height, source, picture.width,
                                                              picture.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                                              nullptr, nullptr));
    if (!sws) {
        *error = "no conversion to RGB";
        return false;
    }
    sws_scale(sws.get(), planes, strides, 0, picture.height, rgb->data, rgb->linesize);

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    // A missing codec also gives a null context, so one check covers both cases.
    std::unique_ptr<AVCodecContext, CodecFree> encoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!encoder) {
        *error = "FFmpeg has no PNG encoder";
        return false;
    }
    encoder->width = picture.width;
    encoder->height = picture.height;
    encoder->pix_fmt = AV_PIX_FMT_RGB24;
    encoder->time_base = AVRational{1, 1};
    if (int rc = avcodec_open2(encoder.get(), codec, nullptr); rc < 0) {
        *error = av_text(rc);
        return false;
    }
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    // A failed packet allocation becomes an error code, so it shares the error path of the encoder
    // calls.
    int rc = packet ? avcodec_send_frame(encoder.get(), rgb.get()) : AVERROR(ENOMEM);
    // PNG codes each frame on its own, so one frame sent gives one packet without a flush.
    if (rc >= 0) rc = avcodec_receive_packet(encoder.get(), packet.get());
    if (rc < 0) {
        *error = av_text(rc);
        return false;
    }

    // Writing to a sibling name means a failure part-way leaves whatever stands at `path`
    // untouched.
    const std::string partial = path + ".part";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file) {
        *error = "cannot create " + partial;
        return false;
    }
    const bool written = std::fwrite(packet->data, 1, static_cast<std::size_t>(packet->size), file) ==
                         static_cast<std::size_t>(packet->size);
    // fclose comes first so that the file is closed on every outcome before it is renamed or
    // removed. It also flushes buffered bytes, so a full disk may show only here.
    if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace demo
