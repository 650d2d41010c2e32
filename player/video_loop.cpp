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

constexpr double kLateDrop = 0.25;  // a frame later than this is dropped
constexpr double kEarlyMargin = 0.002;  // a frame at most this early is shown at once
// Frames dropped as late, as they arrive, for this long in a row (a network stall): the clock
// restarts at the next.
constexpr int64_t kLateRunNs = 1000000000;
constexpr int kMaxPacingSleepMs = 20;
constexpr auto kQueueWait = std::chrono::milliseconds(100);

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
            jump_pending = true;
            jump_time = static_cast<double>(stamp) * video_time_base.num / video_time_base.den;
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
            if (pace_frame(frame) && frame->width >= 1 && frame->height >= 1) convert_and_send(frame);
            av_frame_unref(frame);
        }
    }

    av_frame_free(&frame);
    av_packet_free(&packet);
}

bool FlvPlayer::pace_frame(const AVFrame* frame) {
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE || video_time_base.num == 0 || video_time_base.den == 0)
        return true;
    const double t =
        (static_cast<double>(video_time_base.num) / video_time_base.den) * static_cast<double>(frame->best_effort_timestamp);
    if (wall_restart_pending) {
        wall_restart_pending = false;
        restart_wall_clock(t);
    }
    double diff = t - master_clock(t);
    // The first frame after a jump of the stream's time (the decoder may still give a few frames
    // from before it), and any frame far ahead of the clock, restart the clock and show at once.
    bool jumped = false;
    if (jump_pending && std::fabs(t - jump_time) <= kTimeJump) {
        jump_pending = false;
        jumped = diff < -kTimeJump;
    }
    if (jumped || diff > kTimeJump) {
        restart_wall_clock(t);
        late_since_ns = 0;
        return true;
    }
    // The camera sends at most one frame per period, so a late frame shown while newer packets
    // wait would hold every later one back by as much, for as long as the stream runs: dropped,
    // the video catches up with the clock within a few frames.
    if (fps > 0 && !caught_up && diff < -1.0 / fps) {
        late_since_ns = 0;
        return false;
    }
    if (diff < -kLateDrop) {
        // A backlog that the thread works off (the queue still holds packets) is dropped too, but
        // only frames that are late as they arrive make the clock restart.
        const int64_t now = steady_ns();
        if (!caught_up) {
            late_since_ns = 0;
        } else if (late_since_ns == 0) {
            late_since_ns = now;
        } else if (now - late_since_ns >= kLateRunNs) {
            late_since_ns = 0;
            wall_restart_pending = true;
        }
        return false;
    }
    late_since_ns = 0;
    while (diff > kEarlyMargin) {
        if (stop_requested || video_quit) break;
        // The clock itself may jump back while a frame waits (the audio of a restarted publisher).
        if (diff > kTimeJump) {
            restart_wall_clock(t);
            break;
        }
        const double lead_ms = std::min(diff * 1000.0, static_cast<double>(kMaxPacingSleepMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(lead_ms)));
        diff = t - master_clock(t);
    }
    return !(stop_requested || video_quit);
}

// The speaker's clock while the connection's audio plays: the end of the audio handed to the
// renderer less what its ring and device still hold. Otherwise (no audio yet, none at all, or an
// audio output that was lost or turned off) the wall clock, which starts afresh whenever the
// audio clock stops being the master, so that the video goes on at its own rate.
double FlvPlayer::master_clock(double t) {
    if (audio_enabled && audio_clock_valid && renderer.running()) {
        clock_on_audio = true;
        const int32_t rate = renderer.mix_rate();
        if (rate <= 0) return audio_clock;
        return audio_clock - static_cast<double>(renderer.queued_frames()) / rate;
    }
    if (clock_on_audio) {
        clock_on_audio = false;
        wall_clock_started = false;
    }
    if (!wall_clock_started) {
        restart_wall_clock(t);
        return t;
    }
    return wall_clock_start_pts + static_cast<double>(steady_ns() - wall_clock_start_ns) / 1e9;
}

void FlvPlayer::reset_pacing() {
    audio_clock_valid = false;
    wall_clock_started = false;
    clock_on_audio = false;
    late_since_ns = 0;
    wall_restart_pending = false;
    jump_pending = false;
    caught_up = false;
    last_video_time = std::nan("");
}

void FlvPlayer::restart_wall_clock(double t) {
    wall_clock_started = true;
    wall_clock_start_pts = t;
    wall_clock_start_ns = steady_ns();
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
