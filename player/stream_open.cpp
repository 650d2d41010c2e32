// The opening phase of a connection and its teardown.
#include <cstdio>
#include <string>
#include <new>

#include "player/flv_player.h"
#include "vcam/frame_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// Opens a decoder for one stream; on false `error` holds the reason and `*ctx` is null.
bool open_stream_decoder(AVCodecContext** ctx, const AVCodecParameters* parameters, const std::string& kind,
                         std::string& error) {
    *ctx = nullptr;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) {
        error = "no decoder found for " + kind + " stream";
        return false;
    }
    *ctx = avcodec_alloc_context3(decoder);
    if (!*ctx) {
        error = "avcodec_alloc_context3 failed for " + kind;
        return false;
    }
    if (avcodec_parameters_to_context(*ctx, parameters) < 0) {
        error = "avcodec_parameters_to_context failed for " + kind;
        avcodec_free_context(ctx);
        return false;
    }
    // Slice threads only: frame threads hold every picture back by a frame per extra thread, and
    // a live picture is worth more than the decoder's throughput.
    (*ctx)->thread_count = 2;
    (*ctx)->thread_type = FF_THREAD_SLICE;
    (*ctx)->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(*ctx, decoder, nullptr) < 0) {
        error = "avcodec_open2 failed for " + kind;
        avcodec_free_context(ctx);
        return false;
    }
    return true;
}

// The input's options for a live stream, each for what it buys.
AVDictionary* live_input_options(int64_t read_timeout_us) {
    AVDictionary* options = nullptr;
    // No probing buffer held back from the demuxer: packets are handed on as they arrive.
    av_dict_set(&options, "fflags", "nobuffer", 0);
    // Asked of the input for low delay where it knows the flag (the decoders get their own below).
    av_dict_set(&options, "flags", "low_delay", 0);
    // At most half a second of reordering delay in the demuxer.
    av_dict_set(&options, "max_delay", "500000", 0);
    // Enough bytes to find both streams' parameters of a live FLV stream, not more.
    av_dict_set(&options, "probesize", "1048576", 0);
    // At most a second of stream analysed before playing.
    av_dict_set(&options, "analyzeduration", "1000000", 0);
    // A read or write that gets nothing for 10 s fails: a broken stream is noticed.
    av_dict_set(&options, "rw_timeout", std::to_string(read_timeout_us).c_str(), 0);
    // HTTP-FLV: a dropped connection is reopened by the library at once...
    av_dict_set(&options, "reconnect", "1", 0);
    // ... also for a stream that cannot seek (a live one) ...
    av_dict_set(&options, "reconnect_streamed", "1", 0);
    // ... waiting at most 2 s between attempts.
    av_dict_set(&options, "reconnect_delay_max", "2", 0);
    // Metadata in a live FLV stream may change its streams' parameters mid-way.
    av_dict_set(&options, "live_flv_metadata", "1", 0);

    return options;
}

}  // namespace

// Also ends a read of a packet that has waited longer than the read timeout: the library's own
// time-out fails the first read, but the demuxer reads once more to look for the end of the stream,
// and that second read would wait as long again.
int FlvPlayer::interrupt_callback(void* opaque) {
    auto* player = static_cast<FlvPlayer*>(opaque);
    if (player->stop_requested) return 1;
    const int64_t since = player->read_since_ns;
    if (since != 0 && steady_ns() - since > kReadTimeoutUs * 1000) {
        player->read_timed_out = true;
        return 1;
    }
    return 0;
}

bool FlvPlayer::open_stream() {
    if (!open_input() || !open_decoders() || !open_output()) return false;
    if (audio_stream >= 0 && audio_codec)
        setup_audio();
    else
        disable_audio("");
    return true;
}

// The input, read far enough to know its streams.
bool FlvPlayer::open_input() {
    format_ctx = avformat_alloc_context();
    if (!format_ctx) return failed("avformat_alloc_context failed");
    format_ctx->interrupt_callback.callback = &FlvPlayer::interrupt_callback;
    format_ctx->interrupt_callback.opaque = this;

    const std::string address = wide_to_utf8(url);
    AVDictionary* options = live_input_options(kReadTimeoutUs);
    int result = avformat_open_input(&format_ctx, address.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        format_ctx = nullptr;  // freed by the library
        return failed("avformat_open_input failed: " + av_error_string(result));
    }

    result = avformat_find_stream_info(format_ctx, nullptr);
    if (result < 0) return failed("avformat_find_stream_info failed: " + av_error_string(result));
    return true;
}

// The streams to play and their decoders; a stream without a video decoder fails, audio without
// one is only turned off.
bool FlvPlayer::open_decoders() {
    video_stream = av_find_best_stream(format_ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audio_stream = av_find_best_stream(format_ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video_stream < 0) return failed("no video stream found in flv input");

    video_time_base = format_ctx->streams[video_stream]->time_base;
    audio_time_base = audio_stream >= 0 ? format_ctx->streams[audio_stream]->time_base : AVRational{0, 1};

    std::string error;
    if (!open_stream_decoder(&video_codec, format_ctx->streams[video_stream]->codecpar, "video", error))
        return failed(error);
    if (audio_stream >= 0 &&
        !open_stream_decoder(&audio_codec, format_ctx->streams[audio_stream]->codecpar, "audio", error)) {
        std::printf("[flv] %s (audio disabled)\n", error.c_str());
        std::fflush(stdout);
        audio_stream = -1;
    }
    return true;
}

// The camera and the output frame buffer of its layout.
bool FlvPlayer::open_output() {
    if (!camera.open(width, height, fps, type, &stop_requested))
        return failed("start FLV virtual camera failed: " + camera.get_message());

    try {
        const auto frame_bytes = static_cast<size_t>(vcam::frameSize(width, height, type));
        if (type == vcam::FrameFormatNV12)
            nv12_buffer.resize(frame_bytes);
        else
            bgr_buffer.resize(frame_bytes);
    } catch (const std::bad_alloc&) {
        return failed("output frame buffer allocation failed");
    }
    return true;
}

void FlvPlayer::close_stream() {
    if (video_codec) avcodec_free_context(&video_codec);
    if (audio_codec) avcodec_free_context(&audio_codec);
    if (audio_frame) av_frame_free(&audio_frame);
    scaler.release();
    std::vector<uint8_t>().swap(nv12_buffer);
    std::vector<uint8_t>().swap(bgr_buffer);
    if (format_ctx) avformat_close_input(&format_ctx);
    video_stream = -1;
    audio_stream = -1;
    renderer.stop();
    if (swr) swr_free(&swr);
    if (resample_buffer) av_freep(&resample_buffer);
    audio_enabled = false;
    resample_capacity = 0;
    swr_in_format = -1;
    swr_in_rate = 0;
    swr_in_channels = 0;
}
