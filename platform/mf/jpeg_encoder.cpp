/*
 * Turns a colour map into JPEG images through libavcodec. The context, the frame and the packet
 * are built once per picture size in open and reused by each encode, so a stream of equal-sized
 * pictures allocates them only at the start. open has to succeed before encode, which otherwise
 * gives E_UNEXPECTED. A failed open leaves the encoder closed, not half built.
 */
#include "platform/mf/jpeg_encoder.h"

#include <algorithm>
#include <new>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/mf/test_pattern.h"

namespace platform::mf {
namespace {
// Quality scale 4 of 1 (best) to 31: clean edges at a small size.
constexpr int kQuality = 4;
// From 1280x720 on, slices are encoded in parallel so that 1080p keeps 60 frames per second on
// one reader thread; smaller pictures need no help.
constexpr int kSliceThreads = 4;
// The limit is a pixel count, 921600, compared with >=, so 1280x720 itself is already threaded.
constexpr uint32_t kThreadedPixels = 1280 * 720;
}  // namespace

JpegEncoder::~JpegEncoder() { close(); }

void JpegEncoder::close() {
    // Each of these calls accepts a null pointer and sets the member to null, so close also works
    // after a partly failed open and when repeated. pts_ is left alone, so time stamps keep rising
    // over a change of size.
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    width_ = height_ = 0;
}

HRESULT JpegEncoder::open(uint32_t width, uint32_t height) {
    if (context_ != nullptr && width == width_ && height == height_) return S_OK;
    close();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return E_NOTIMPL;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        close();
        return E_OUTOFMEMORY;
    }
    context_->width = int(width);
    context_->height = int(height);
    context_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context_->color_range = AVCOL_RANGE_JPEG;
    context_->time_base = AVRational{1, 30};
    context_->flags |= AV_CODEC_FLAG_QSCALE;
    context_->global_quality = FF_QP2LAMBDA * kQuality;
    // Widened to 64 bits first: 65536 x 65536 would wrap to 0 in 32 bits and look like a tiny
    // picture.
    if (uint64_t(width) * height >= kThreadedPixels) {
        context_->thread_type = FF_THREAD_SLICE;
        // hardware_concurrency may report 0 when unknown, hence the lower bound of 1; with 2 cores
        // the result is 2, with 16 it is 4.
        context_->thread_count = int(std::min<unsigned>(kSliceThreads, std::max(1u, std::thread::hardware_concurrency())));
    } else {
        context_->thread_count = 1;
    }
    frame_->format = AV_PIX_FMT_YUVJ420P;
    frame_->width = int(width);
    frame_->height = int(height);
    if (avcodec_open2(context_, codec, nullptr) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
        close();
        return E_FAIL;
    }
    width_ = width;
    height_ = height;
    return S_OK;
}

HRESULT JpegEncoder::encode(const uint8_t* colours, std::vector<BYTE>& out) {
    if (context_ == nullptr) return E_UNEXPECTED;
    // The encoder may still hold a reference to the previous picture's planes; this gives the
    // frame its own copy in that case, so that drawing does not change data in use.
    if (av_frame_make_writable(frame_) < 0) return E_OUTOFMEMORY;
    testpattern::writeJ420(colours, width_, height_, frame_->data[0], frame_->linesize[0], frame_->data[1],
                           frame_->linesize[1], frame_->data[2], frame_->linesize[2]);
    frame_->quality = context_->global_quality;
    frame_->pts = pts_++;  // the encoder wants rising time stamps
    if (avcodec_send_frame(context_, frame_) < 0) return E_FAIL;
    // One frame in must give one packet out: an encoder that asks for more input here also ends in
    // E_FAIL.
    if (avcodec_receive_packet(context_, packet_) < 0) return E_FAIL;
    try {
        out.assign(packet_->data, packet_->data + packet_->size);
    } catch (const std::bad_alloc&) {
        av_packet_unref(packet_);
        return E_OUTOFMEMORY;
    }
    av_packet_unref(packet_);
    return S_OK;
}

}  // namespace platform::mf
