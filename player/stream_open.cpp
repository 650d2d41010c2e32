// The opening phase of a connection and its teardown.
#include <cstdio>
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
    (*ctx)->thread_count = 2;
    if (avcodec_open2(*ctx, decoder, nullptr) < 0) {
        error = "avcodec_open2 failed for " + kind;
        avcodec_free_context(ctx);
        return false;
    }
    return true;
}

}  // namespace

int FlvPlayer::interrupt_callback(void* opaque) {
    return static_cast<FlvPlayer*>(opaque)->stop_requested ? 1 : 0;
}

bool FlvPlayer::open_stream() {
    auto fail = [this](const std::string& text) {
        set_error(text);
        return false;
    };

    AVDictionary* options = nullptr;
    av_dict_set(&options, "fflags", "nobuffer", 0);
    av_dict_set(&options, "flags", "low_delay", 0);
    av_dict_set(&options, "max_delay", "500000", 0);
    av_dict_set(&options, "probesize", "1048576", 0);
    av_dict_set(&options, "analyzeduration", "1000000", 0);
    av_dict_set(&options, "rw_timeout", "10000000", 0);
    av_dict_set(&options, "reconnect", "1", 0);
    av_dict_set(&options, "reconnect_streamed", "1", 0);
    av_dict_set(&options, "reconnect_delay_max", "2", 0);
    av_dict_set(&options, "live_flv_metadata", "1", 0);

    format_ctx = avformat_alloc_context();
    if (!format_ctx) {
        av_dict_free(&options);
        return fail("avformat_alloc_context failed");
    }
    format_ctx->interrupt_callback.callback = &FlvPlayer::interrupt_callback;
    format_ctx->interrupt_callback.opaque = this;

    const std::string address = wide_to_utf8(url);
    int result = avformat_open_input(&format_ctx, address.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        format_ctx = nullptr;  // freed by the library
        return fail("avformat_open_input failed: " + av_error_string(result));
    }

    result = avformat_find_stream_info(format_ctx, nullptr);
    if (result < 0) return fail("avformat_find_stream_info failed: " + av_error_string(result));

    video_stream = av_find_best_stream(format_ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audio_stream = av_find_best_stream(format_ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video_stream < 0) return fail("no video stream found in flv input");

    video_time_base = format_ctx->streams[video_stream]->time_base;
    audio_time_base = audio_stream >= 0 ? format_ctx->streams[audio_stream]->time_base : AVRational{0, 1};

    std::string error;
    if (!open_stream_decoder(&video_codec, format_ctx->streams[video_stream]->codecpar, "video", error))
        return fail(error);
    if (audio_stream >= 0 &&
        !open_stream_decoder(&audio_codec, format_ctx->streams[audio_stream]->codecpar, "audio", error)) {
        std::printf("[flv] %s (audio disabled)\n", error.c_str());
        std::fflush(stdout);
        audio_stream = -1;
    }

    if (!camera.open(width, height, fps, type, &stop_requested))
        return fail("start FLV virtual camera failed: " + camera.get_message());

    try {
        const auto frame_bytes = static_cast<size_t>(vcam::frameSize(width, height, type));
        if (type == vcam::FrameFormatNV12)
            nv12_buffer.resize(frame_bytes);
        else
            bgr_buffer.resize(frame_bytes);
    } catch (const std::bad_alloc&) {
        return fail("output frame buffer allocation failed");
    }

    if (audio_stream >= 0 && audio_codec)
        setup_audio();
    else
        disable_audio("");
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
