// The audio path of a connection: the speaker, the resampler into its mix format, decoding, and
// the audio clock.
#include <cmath>
#include <cstdio>
#include <limits>

#include "player/flv_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

// Input samples per channel that the resample buffer holds at least; a frame that needs more
// grows it.
constexpr int64_t kResampleBlock = 4096;
constexpr size_t kFloatSampleBytes = sizeof(float);

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

std::string hresult_text(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return text;
}

}  // namespace

// Each failure stores its text and leaves audio off for this connection; none fails the opening.
bool FlvPlayer::setup_audio() {
    // A stop interrupts the renderer's opening: that is no failure of the speaker.
    if (stop_requested) return false;
    if (!renderer.open(speaker_id)) {
        if (stop_requested) return false;
        disable_audio("open audio render device failed");
        return false;
    }
    if (!audio_frame) audio_frame = av_frame_alloc();
    if (!audio_frame) {
        disable_audio("av_frame_alloc failed");
        return false;
    }
    if (!build_resampler(&audio_codec->ch_layout, audio_codec->sample_fmt, audio_codec->sample_rate)) return false;
    audio_enabled = true;
    return true;
}

bool FlvPlayer::build_resampler(const AVChannelLayout* layout, int format, int rate) {
    swr_free(&swr);
    swr_in_format = -1;
    std::string error;
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, renderer.channels());
    const int mix_rate = renderer.mix_rate();
    // swr_alloc_set_opts2 allocates the resampler itself and frees it again when it fails. It only
    // reads the layouts (the declaration of this library version is not const).
    const int result = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, mix_rate,
                                           const_cast<AVChannelLayout*>(layout),
                                           static_cast<AVSampleFormat>(format), rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (result < 0 || !swr) {
        swr = nullptr;
        error = result < 0 ? "swr_alloc_set_opts2 failed: " + av_error_string(result) : "swr_alloc failed";
    } else if (swr_init(swr) < 0) {
        error = "swr_init failed";
    } else {
        const int64_t needed =
            rate > 0 ? av_rescale_rnd(swr_get_delay(swr, rate) + kResampleBlock, mix_rate, rate, AV_ROUND_UP) : 0;
        const int32_t capacity = needed > 0 && needed <= std::numeric_limits<int32_t>::max()
                                     ? static_cast<int32_t>(needed)
                                     : static_cast<int32_t>(kResampleBlock);
        if (capacity > resample_capacity) {
            av_freep(&resample_buffer);
            resample_capacity = 0;
            const int allocated =
                av_samples_alloc(&resample_buffer, nullptr, renderer.channels(), capacity, AV_SAMPLE_FMT_FLT, 0);
            if (allocated < 0) {
                resample_buffer = nullptr;
                error = "av_samples_alloc failed: " + av_error_string(allocated);
            } else {
                resample_capacity = capacity;
            }
        }
    }
    if (!error.empty()) {
        swr_free(&swr);
        disable_audio(error);
        return false;
    }
    swr_in_format = format;
    swr_in_rate = rate;
    swr_in_channels = layout->nb_channels;
    return true;
}

void FlvPlayer::disable_audio(const std::string& reason) {
    if (!reason.empty()) set_error(reason);
    audio_enabled = false;
    say("[flv] audio disabled\n");
}

void FlvPlayer::decode_audio_packet(const AVPacket* packet) {
    if (avcodec_send_packet(audio_codec, packet) < 0) return;
    if (stop_requested) return;
    for (;;) {
        const int result = avcodec_receive_frame(audio_codec, audio_frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        if (result < 0) {
            std::printf("[flv] audio decode failed: %s\n", av_error_string(result).c_str());
            std::fflush(stdout);
            return;
        }
        play_audio_frame(audio_frame);
        av_frame_unref(audio_frame);
        if (stop_requested || !audio_enabled) return;
    }
}

void FlvPlayer::play_audio_frame(const AVFrame* frame) {
    // A frame whose format, rate or channel count differs from the resampler's (a stream that
    // changes its audio mid-way) gets a resampler of its own format, so that none reads planes the
    // frame does not have.
    if (frame->format != swr_in_format || frame->sample_rate != swr_in_rate ||
        frame->ch_layout.nb_channels != swr_in_channels) {
        if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) return;
        if (!build_resampler(&frame->ch_layout, frame->format, frame->sample_rate)) return;
    }
    const int needed = swr_get_out_samples(swr, frame->nb_samples);
    if (needed < 0) return;
    if (needed > resample_capacity) {
        av_freep(&resample_buffer);
        resample_capacity = 0;
        if (av_samples_alloc(&resample_buffer, nullptr, renderer.channels(), needed, AV_SAMPLE_FMT_FLT, 0) < 0) {
            resample_buffer = nullptr;
            return;
        }
        resample_capacity = needed;
    }
    uint8_t* out[1] = {resample_buffer};
    const int converted = swr_convert(swr, out, resample_capacity, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
    if (converted <= 0) return;
    const size_t bytes = static_cast<size_t>(renderer.channels()) * static_cast<size_t>(converted) * kFloatSampleBytes;
    // A speaker that takes nothing gets nothing: what it holds would only play late, and the
    // worker must go on reading for the picture. What a full ring cannot take is dropped too, so
    // the sound never trails its arrival by more than the ring and the device hold: a burst of
    // old packets after a stall is worked off at the network's speed, not the speaker's.
    if (renderer.stalled()) {
        if (!speaker_stalled) {
            speaker_stalled = true;
            renderer.discard();
            say("[flv] audio output stalled\n");
        }
    } else {
        if (speaker_stalled) {
            speaker_stalled = false;
            say("[flv] audio output resumed\n");
        }
        renderer.try_write(resample_buffer, bytes);
    }

    // The audio clock: stream time at the end of what was just handed to the renderer. It takes
    // the frame's time stamp as it comes, so it follows a jump of the stream's time at once.
    const double duration = frame->sample_rate > 0 ? static_cast<double>(frame->nb_samples) / frame->sample_rate : 0.0;
    double clock;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE && audio_time_base.num != 0 && audio_time_base.den != 0)
        clock = (static_cast<double>(audio_time_base.num) / audio_time_base.den) *
                    static_cast<double>(frame->best_effort_timestamp) +
                duration;
    else
        clock = audio_clock + duration;
    audio_clock = clock;
    audio_clock_valid = true;
}

// Called by the worker when the render thread has ended by itself during the connection.
void FlvPlayer::audio_output_lost() {
    disable_audio("audio output lost: " + hresult_text(renderer.lost_hr()));
    audio_lost = true;
    audio_retry_ns = steady_ns();
}

// A speaker that comes back (an audio server restarted) is opened again on the same connection;
// the master clock takes the sound again once it plays in step.
void FlvPlayer::retry_audio_output() {
    const int64_t now = steady_ns();
    if (now - audio_retry_ns < kAudioRetryNs || stop_requested) return;
    audio_retry_ns = now;
    if (!renderer.open(speaker_id)) return;
    if (!build_resampler(&audio_codec->ch_layout, audio_codec->sample_fmt, audio_codec->sample_rate)) {
        audio_lost = false;  // not the speaker: audio stays off, as after any resampler failure
        return;
    }
    audio_lost = false;
    speaker_stalled = false;
    audio_enabled = true;
    say("[flv] audio output reopened\n");
}
