// The video thread: decoding, pacing against the master clock, conversion and sending.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "player/flv_player.h"
#include "scaler/guarded_scaler.h"
#include "vcam/frame_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv.h>

namespace {

// Long waits are cut into slices, so that a stop request is noticed soon and the clock is read
// again.
constexpr int kMaxPacingSleepMs = 20;
constexpr auto kQueueWait = std::chrono::milliseconds(100);

}  // namespace

void FlvPlayer::video_loop() {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Without its own packet and frame the thread decodes nothing; it still drains the queue so
    // that the worker's packets are freed as they come.
    const bool usable = packet && frame;

    while (!stop_requested && !video_quit) {
        AVPacket* taken = nullptr;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            queue_cv.wait_for(lock, kQueueWait,
                              [this] { return !packet_queue.empty() || stop_requested || video_quit; });
            if (stop_requested || video_quit) break;
            if (packet_queue.empty()) continue;
            taken = packet_queue.front();
            packet_queue.pop_front();
            caught_up = packet_queue.empty();
        }
        if (!usable) {
            av_packet_free(&taken);
            continue;
        }
        av_packet_move_ref(packet, taken);
        av_packet_free(&taken);
        if (is_time_jump(packet)) {
            const int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            pacing.mark_jump(static_cast<double>(stamp) * video_time_base.num / video_time_base.den);
        }

        if (!video_codec || avcodec_send_packet(video_codec, packet) < 0) {
            av_packet_unref(packet);
            continue;
        }
        av_packet_unref(packet);
        while (!stop_requested && !video_quit) {
            const int result = avcodec_receive_frame(video_codec, frame);
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
            if (result < 0) {
                set_error("video decode failed: " + av_error_string(result));
                break;
            }
            if (pace_frame(frame) && frame->width >= 1 && frame->height >= 1) {
                convert_and_send(frame);
                pacing.shown();
            }
            av_frame_unref(frame);
        }
    }

    av_frame_free(&frame);
    av_packet_free(&packet);
}

bool FlvPlayer::pace_frame(const AVFrame* frame) {
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE || video_time_base.num == 0 || video_time_base.den == 0)
        return true;
    PacingClock::Frame paced;
    paced.t = (static_cast<double>(video_time_base.num) / video_time_base.den) *
              static_cast<double>(frame->best_effort_timestamp);
    paced.backlog = !caught_up;
    paced.newest = newest_video_time;
    paced.has_newest = !std::isnan(paced.newest);
    const PacingClock::Action action = pacing.admit(paced, sound_clock());
    if (action == PacingClock::Action::Drop) return false;
    if (action == PacingClock::Action::Wait) {
        double lead = pacing.lead(paced.t, sound_clock());
        while (lead > PacingClock::kEarlyMargin && !stop_requested && !video_quit) {
            const double lead_ms = std::min(lead * 1000.0, static_cast<double>(kMaxPacingSleepMs));
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(lead_ms)));
            lead = pacing.lead(paced.t, sound_clock());
        }
    }
    return !(stop_requested || video_quit);
}

// The speaker's clock while the connection's audio plays: the end of the audio handed to the
// renderer less what its ring and device still hold. Not usable without audio, before its first
// frame, or while the speaker takes no sound.
PacingClock::Sound FlvPlayer::sound_clock() {
    PacingClock::Sound sound;
    if (!audio_enabled || !audio_clock_valid || !renderer.running() || renderer.stalled()) return sound;
    sound.usable = true;
    const int32_t rate = renderer.mix_rate();
    sound.time = audio_clock;
    if (rate > 0) sound.time -= static_cast<double>(renderer.queued_frames()) / rate;
    return sound;
}

void FlvPlayer::reset_pacing() {
    audio_clock_valid = false;
    pacing.reset();
    pacing.set_frame_rate(fps);
    caught_up = false;
    last_video_time = std::nan("");
    newest_video_time = std::nan("");
    speaker_stalled = false;
    audio_lost = false;
}

void FlvPlayer::convert_and_send(const AVFrame* frame) {
    const int fw = frame->width, fh = frame->height, format = frame->format;
    const scaler::SourcePicture source{frame->data, frame->linesize, format, fw, fh};
    if (type == vcam::FrameFormatNV12) {
        const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
        const auto frame_bytes = static_cast<size_t>(vcam::frameSize(width, height, type));
        if (nv12_buffer.size() < frame_bytes) return;
        if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) && fw == width && fh == height) {
            libyuv::I420ToNV12(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], frame->data[2],
                               frame->linesize[2], nv12_buffer.data(), width, nv12_buffer.data() + luma, width, width,
                               height);
            camera.send_frame(nv12_buffer.data());
            return;
        }
        uint8_t* const planes[4] = {nv12_buffer.data(), nv12_buffer.data() + luma, nullptr, nullptr};
        const int strides[4] = {width, width, 0, 0};
        if (!scaler.scale(source, {planes, strides, AV_PIX_FMT_NV12, width, height}, SWS_FAST_BILINEAR)) return;
        camera.send_frame(nv12_buffer.data());
        return;
    }
    const size_t row = static_cast<size_t>(width) * 3;
    if (bgr_buffer.size() < row * static_cast<size_t>(height)) return;
    // The buffer holds the picture bottom-up.
    uint8_t* const planes[4] = {bgr_buffer.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(row), 0, 0, 0};
    if (!scaler.scale(source, {planes, strides, AV_PIX_FMT_BGR24, width, height, true}, SWS_FAST_BILINEAR)) return;
    camera.send_frame(bgr_buffer.data());
}
