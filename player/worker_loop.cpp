// The worker thread: opening, reading, the packet queue and reconnection.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "player/flv_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

constexpr size_t kMaxQueuedPackets = 90;
// A 2 s wait, in 100 ms slices so that a stop request is seen promptly.
constexpr int kWaitSlices = 20;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Marks a queued packet (its opaque field) as the first after a jump of the stream's time.
char time_jump_mark;

}  // namespace

bool FlvPlayer::wait_before_retry(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    for (int i = 0; i < kWaitSlices && !stop_requested; ++i) std::this_thread::sleep_for(kWaitSlice);
    return !stop_requested;
}

void FlvPlayer::worker_loop() {
    std::printf("[flv] worker started: %s\n", wide_to_utf8(url).c_str());
    std::fflush(stdout);

    while (!stop_requested) {
        AVPacket* packet = start_connection();
        if (!packet) {
            close_stream();
            if (!auto_reconnect || stop_requested) break;
            if (!wait_before_retry("[flv] open failed, retry in 2s...\n")) break;
            continue;
        }
        const bool broken = read_packets(packet);
        end_connection(packet);
        if (!broken || !auto_reconnect) break;
        if (!wait_before_retry("[flv] stream broken, reconnect in 2s...\n")) break;
    }

    std::fputs("[flv] worker exited\n", stdout);
    std::fflush(stdout);
    running = false;
}

// A connection is read only with a video thread to take its packets and a packet to read into;
// otherwise it counts as a failed opening (null).
AVPacket* FlvPlayer::start_connection() {
    if (!open_stream()) return nullptr;
    reset_pacing();
    video_quit = false;
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        set_error("av_packet_alloc failed");
        return nullptr;
    }
    try {
        video_thread = std::thread(&FlvPlayer::video_loop, this);
    } catch (const std::system_error& e) {
        av_packet_free(&packet);
        set_error(std::string("video thread creation failed: ") + e.what());
        return nullptr;
    }
    return packet;
}

// Reads until the stream ends, fails or a stop is requested; true when it broke.
bool FlvPlayer::read_packets(AVPacket* packet) {
    while (!stop_requested) {
        read_timed_out = false;
        read_since_ns = steady_ns();
        const int result = av_read_frame(format_ctx, packet);
        read_since_ns = 0;
        if (result == AVERROR_EXIT && read_timed_out && !stop_requested) {
            set_error("av_read_frame failed: " + av_error_string(AVERROR(ETIMEDOUT)));
            return true;
        }
        if (result == AVERROR_EOF) {
            set_error("stream ended (EOF)");
            return true;
        }
        if (result == AVERROR_EXIT) return false;
        if (result < 0) {
            set_error("av_read_frame failed: " + av_error_string(result));
            return true;
        }
        if (packet->stream_index == video_stream)
            queue_video_packet(packet);
        else if (packet->stream_index == audio_stream && audio_enabled && swr && renderer.running())
            decode_audio_packet(packet);
        av_packet_unref(packet);
        if (audio_enabled && !renderer.running()) audio_output_lost();
        if (audio_lost && audio_codec) retry_audio_output();
    }
    return false;
}

void FlvPlayer::end_connection(AVPacket* packet) {
    av_packet_free(&packet);
    video_quit = true;
    queue_cv.notify_all();
    if (video_thread.joinable()) video_thread.join();
    clear_packet_queue();
    close_stream();
}

void FlvPlayer::queue_video_packet(const AVPacket* packet) {
    AVPacket* copy = av_packet_clone(packet);
    if (!copy) return;
    // Jumps are seen here, on every packet read: the video thread sees only what the queue keeps.
    const int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    copy->opaque = nullptr;
    if (stamp != AV_NOPTS_VALUE && video_time_base.num != 0 && video_time_base.den != 0) {
        const double time = static_cast<double>(stamp) * video_time_base.num / video_time_base.den;
        if (!std::isnan(last_video_time) && std::fabs(time - last_video_time) > kTimeJump) copy->opaque = &time_jump_mark;
        last_video_time = time;
    }
    const int64_t shown_at = packet->pts != AV_NOPTS_VALUE ? packet->pts : stamp;
    if (shown_at != AV_NOPTS_VALUE && video_time_base.num != 0 && video_time_base.den != 0)
        newest_video_time = static_cast<double>(shown_at) * video_time_base.num / video_time_base.den;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        bool mark_dropped = false;
        while (packet_queue.size() >= kMaxQueuedPackets) {
            AVPacket* oldest = packet_queue.front();
            packet_queue.pop_front();
            mark_dropped |= oldest->opaque == &time_jump_mark;
            av_packet_free(&oldest);
        }
        packet_queue.push_back(copy);
        if (mark_dropped) packet_queue.front()->opaque = &time_jump_mark;
    }
    queue_cv.notify_one();
}

bool FlvPlayer::is_time_jump(const AVPacket* packet) { return packet->opaque == &time_jump_mark; }

void FlvPlayer::clear_packet_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    // av_packet_free clears only the loop's copy of the pointer. The deque holds stale addresses
    // until the swap, so both steps stay under one lock.
    for (AVPacket* packet : packet_queue) av_packet_free(&packet);
    std::deque<AVPacket*>().swap(packet_queue);
}
