/*
 * Turns one JPEG sample into a bottom-up BGR24 or a top-down NV12 picture in memory the caller
 * supplies. Both public decode calls take the lock, open the decoder for the wanted size if it is
 * not open yet, run the shared decode step, convert the picture and give it back to libavcodec.
 * The context, packet, frames and scratch buffer are kept between samples, so a steady stream of
 * one size allocates them once. A sample that is incomplete, damaged or of another size is refused
 * before any conversion.
 */
#include "capture/mjpeg_decoder.h"

#include <climits>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}
#include <libyuv.h>

bool MjpegDecoder::open(uint32_t w, uint32_t h) {
    // The context is tested too because close resets the size to 0 x 0: a decoder that was closed
    // or failed to open is built again.
    if (w == width && h == height && context) return true;
    close();
    codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec) return false;
    context = avcodec_alloc_context3(codec);
    if (!context) return false;
    context->width = static_cast<int>(w);
    context->height = static_cast<int>(h);
    context->thread_count = 0;
    // Slice threads work inside one picture and add no delay. Frame threads would hold pictures
    // back, while decode expects each picture right after its packet. The count of 0 above leaves
    // the number of threads to libavcodec.
    context->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        close();
        return false;
    }
    packet = av_packet_alloc();
    if (packet) out_frame = av_frame_alloc();
    if (out_frame) decoded_frame = av_frame_alloc();
    // Each allocation is tried only if the one before it succeeded, so this single test catches a
    // failure of any of the three.
    if (!decoded_frame) {
        close();
        return false;
    }
    out_frame->data[0] = nullptr;
    out_frame->linesize[0] = 0;
    // The size is recorded last, once everything is allocated, so the shortcut at the top cannot
    // match a half-built decoder.
    width = w;
    height = h;
    return true;
}

// The libav free calls also null their pointers, so closing twice, or closing after a partly
// failed open, does nothing more.
void MjpegDecoder::close() {
    if (out_frame) av_frame_free(&out_frame);
    if (decoded_frame) av_frame_free(&decoded_frame);
    if (packet) av_packet_free(&packet);
    if (context) {
        avcodec_close(context);
        avcodec_free_context(&context);
    }
    codec = nullptr;
    width = 0;
    height = 0;
}

namespace {
// Whether the sample starts with the start-of-image marker and ends with the end-of-image marker
// (after any zero padding a device adds). libavcodec shows a JPEG cut short concealed, and one
// that lost its head with the tables of the previous picture, rather than fail them.
bool is_whole_jpeg(const uint8_t* sample, size_t length) {
    if (length < 4 || sample[0] != 0xFF || sample[1] != 0xD8) return false;
    while (length > 2 && sample[length - 1] == 0x00) --length;
    // For FF D8 ... FF D9 00 00 the loop drops the two zeros and the last two bytes are the end
    // marker. The loop stops at length 2, so the index here cannot fall below 0.
    return sample[length - 2] == 0xFF && sample[length - 1] == 0xD9;
}
}  // namespace

// Needs an open context. The picture returned is decoded_frame itself, which both callers
// unreference after converting it.
AVFrame* MjpegDecoder::decode(const uint8_t* sample, size_t length, uint32_t w, uint32_t h) {
    if (length > static_cast<size_t>(INT_MAX) || !is_whole_jpeg(sample, length)) return nullptr;
    // The packet only points at the sample: the decoder copies what it keeps.
    packet->data = const_cast<uint8_t*>(sample);
    packet->size = static_cast<int>(length);
    int sent = avcodec_send_packet(context, packet);
    // The sample belongs to the caller, so the packet must not keep pointing at it after the send.
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) return nullptr;
    if (avcodec_receive_frame(context, decoded_frame) < 0) return nullptr;
    // A damaged JPEG (cut short, entropy errors) comes out concealed: it is dropped, not shown.
    if (decoded_frame->decode_error_flags != 0 || (decoded_frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        av_frame_unref(decoded_frame);
        return nullptr;
    }
    // The picture carries the size from the JPEG itself, which may differ from the one the context
    // was opened with. The converters read w x h, so a smaller picture would be read past its
    // planes.
    if (decoded_frame->width != static_cast<int>(w) || decoded_frame->height != static_cast<int>(h)) {
        av_frame_unref(decoded_frame);
        return nullptr;
    }
    return decoded_frame;
}

// The frame returned is the shared out_frame: it only points at `destination` and is rewritten by
// the next call.
AVFrame* MjpegDecoder::decode_bgr24(const uint8_t* sample, size_t length, uint32_t w, uint32_t h,
                                    uint8_t* destination) {
    std::lock_guard<std::mutex> guard(lock);
    // The casts refuse zero and also sizes above INT32_MAX, which turn negative.
    if (!sample || length == 0 || static_cast<int32_t>(w) < 1 || static_cast<int32_t>(h) < 1) return nullptr;
    if (!open(w, h)) return nullptr;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    out_frame->data[0] = destination;
    out_frame->linesize[0] = iw * 3;
    AVFrame* picture = decode(sample, length, w, h);
    if (!picture) return nullptr;
    bool converted = true;
    switch (picture->format) {
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV422P:
        // The negative height makes libyuv flip the picture, which puts the bottom row first in
        // `destination`.
        libyuv::I422ToRGB24(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                            picture->data[2], picture->linesize[2], destination, iw * 3, iw, -ih);
        break;
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV420P:
        libyuv::I420ToRGB24(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                            picture->data[2], picture->linesize[2], destination, iw * 3, iw, -ih);
        break;
    default:
        converted = false;
    }
    // Hands the picture back to the decoder's pool at once, so the next one decodes into the
    // same, still cached, buffer.
    av_frame_unref(picture);
    if (!converted) return nullptr;
    out_frame->width = iw;
    out_frame->height = ih;
    out_frame->format = AV_PIX_FMT_BGR24;
    return out_frame;
}

bool MjpegDecoder::decode_nv12(const uint8_t* sample, size_t length, uint32_t w, uint32_t h, uint8_t* luma,
                               uint8_t* chroma) {
    std::lock_guard<std::mutex> guard(lock);
    if (!sample || length == 0 || !luma || !chroma || static_cast<int32_t>(w) < 1 || static_cast<int32_t>(h) < 1)
        return false;
    if (!open(w, h)) return false;
    AVFrame* picture = decode(sample, length, w, h);
    if (!picture) return false;
    const bool converted = to_nv12(picture, w, h, luma, chroma);
    av_frame_unref(picture);
    return converted;
}

// NV12 needs 4:2:0 chroma. A 4:2:0 picture only has its U and V interleaved, while a 4:2:2 one
// first has its chroma rows halved in the I420 scratch buffer.
bool MjpegDecoder::to_nv12(AVFrame* picture, uint32_t w, uint32_t h, uint8_t* luma, uint8_t* chroma) {
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    switch (picture->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV420P:
        return libyuv::I420ToNV12(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                                  picture->data[2], picture->linesize[2], luma, iw, chroma, iw, iw, ih) == 0;
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV422P: {
        // At 1280 x 720 this is 921600 >> 2 = 230400 bytes for each chroma plane, 1382400 with the
        // luma.
        const int32_t q = static_cast<int32_t>(w * h) >> 2;
        size_t needed = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(q);
        // With an odd size libyuv writes whole chroma pairs past the truncated plane sizes.
        const size_t v_end = static_cast<size_t>(w) * h + q + ((h + 1) / 2 - 1) * static_cast<size_t>(w / 2) + (w + 1) / 2;
        // At 5 x 3 the planes add up to 15 + 2 * 3 = 21 bytes, but the last V row ends at 15 + 3 +
        // 2 + 3 = 23, so 23 are reserved.
        if (v_end > needed) needed = v_end;
        if (scratch.size() < needed) scratch.resize(needed);
        uint8_t* y = scratch.data();
        uint8_t* u = y + static_cast<size_t>(w) * h;
        uint8_t* v = u + q;
        if (libyuv::I422ToI420(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                               picture->data[2], picture->linesize[2], y, iw, u, iw / 2, v, iw / 2, iw, ih) != 0)
            return false;
        return libyuv::I420ToNV12(y, iw, u, iw / 2, v, iw / 2, luma, iw, chroma, iw, iw, ih) == 0;
    }
    default:
        return false;
    }
}
