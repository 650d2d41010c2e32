// The worker thread: opening, reading, the packet queue, audio decoding and reconnection.
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include "player/flv_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

// Feeds the player from one worker thread: it opens the stream, starts a video thread, then reads
// packets until a stop request, an error or the end of the stream. Video packets go as clones into
// a queue shared with the video thread under queue_mutex. Audio packets are decoded, resampled and
// written to the renderer on the worker thread itself, which also advances audio_clock. A pass
// that started a video thread ends by joining it, emptying the queue and closing the stream,
// before the loop leaves or waits to reconnect.
constexpr size_t kMaxQueuedPackets = 90;
// A 2 s wait, in 100 ms slices so that a stop request is seen promptly.
constexpr int kWaitSlices = 20;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

void FlvPlayer::worker_loop() {
    std::printf("[flv] worker started: %s\n", wide_to_utf8(url).c_str());
    std::fflush(stdout);

    // Returns false once a stop was requested, so the callers leave the outer loop instead of
    // opening again.
    auto wait_two_seconds = [this] {
        for (int i = 0; i < kWaitSlices && !stop_requested; ++i) std::this_thread::sleep_for(kWaitSlice);
        return !stop_requested;
    };

    while (!stop_requested) {
        if (!open_stream()) {
            close_stream();
            if (!auto_reconnect || stop_requested) break;
            say("[flv] open failed, retry in 2s...\n");
            if (!wait_two_seconds()) break;
            continue;
        }

        // The clocks belong to one connection: the timestamps of a new one need not continue those
        // of the last.
        audio_clock_valid = false;
        wall_clock_started = false;
        video_quit = false;
        AVPacket* packet = av_packet_alloc();
        if (packet) {
            try {
                // Assigning to a std::thread that is still joinable calls std::terminate; the join
                // at the end of each pass keeps this assignment legal after a reconnection.
                video_thread = std::thread(&FlvPlayer::video_loop, this);
            } catch (const std::system_error& e) {
                // Treated as a failed opening: nothing is read without a video thread to take it.
                av_packet_free(&packet);
                set_error(std::string("video thread creation failed: ") + e.what());
            }
        } else {
            set_error("av_packet_alloc failed");
        }
        // A null packet stands for both failures above, since av_packet_free also clears the
        // pointer. No video thread exists here, so only the stream has to be closed.
        if (!packet) {
            close_stream();
            if (!auto_reconnect || stop_requested) break;
            say("[flv] open failed, retry in 2s...\n");
            if (!wait_two_seconds()) break;
            continue;
        }

        bool broken = false;
        while (!stop_requested) {
            const int result = av_read_frame(format_ctx, packet);
            if (result == AVERROR_EOF) {
                set_error("stream ended (EOF)");
                broken = true;
                break;
            }
            // FFmpeg returns AVERROR_EXIT when an interrupt callback aborts the read; broken stays
            // false, so no reconnection follows.
            if (result == AVERROR_EXIT) break;
            if (result < 0) {
                set_error("av_read_frame failed: " + av_error_string(result));
                broken = true;
                break;
            }
            if (packet->stream_index == video_stream)
                queue_video_packet(packet);
            else if (packet->stream_index == audio_stream && audio_enabled && swr && renderer.running)
                decode_audio_packet(packet);
            // Drops the reference taken by av_read_frame before the packet is reused; a queued
            // video packet lives on through its own clone.
            av_packet_unref(packet);
        }

        av_packet_free(&packet);
        video_quit = true;
        queue_cv.notify_all();
        // Joined before the queue is emptied and the stream closed, because the video thread works
        // with both.
        if (video_thread.joinable()) video_thread.join();
        clear_packet_queue();
        close_stream();
        if (!broken || !auto_reconnect) break;
        say("[flv] stream broken, reconnect in 2s...\n");
        if (!wait_two_seconds()) break;
    }

    say("[flv] worker exited\n");
    running = false;
}

void FlvPlayer::queue_video_packet(const AVPacket* packet) {
    AVPacket* copy = av_packet_clone(packet);
    if (!copy) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Drops from the front, so a slow video thread never holds up reading: with 90 packets
        // waiting, the oldest is freed and the new one makes 90 again.
        while (packet_queue.size() >= kMaxQueuedPackets) {
            AVPacket* oldest = packet_queue.front();
            packet_queue.pop_front();
            av_packet_free(&oldest);
        }
        packet_queue.push_back(copy);
    }
    queue_cv.notify_one();
}

void FlvPlayer::clear_packet_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    // av_packet_free clears only the loop's copy of the pointer. The deque holds stale addresses
    // until the swap, so both steps stay under one lock.
    for (AVPacket* packet : packet_queue) av_packet_free(&packet);
    std::deque<AVPacket*>().swap(packet_queue);
}

// A frame whose sample format, rate or channel count differs from what the resampler was set up
// for (a stream that changes its audio mid-way) gets a resampler of its own format.
bool FlvPlayer::rebuild_resampler(const AVFrame* frame) {
    if (frame->format == swr_in_format && frame->sample_rate == swr_in_rate &&
        frame->ch_layout.nb_channels == swr_in_channels)
        return swr != nullptr;
    if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) return false;
    swr_free(&swr);
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, renderer.channels);
    // The layout arguments are only read (the declaration of this library version is not const).
    int result = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, renderer.mix_rate,
                                     const_cast<AVChannelLayout*>(&frame->ch_layout),
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (result < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        // Decoded frames don't carry format -1, so the next one fails the comparison at the top
        // and setup is tried again.
        swr_in_format = -1;
        return false;
    }
    swr_in_format = frame->format;
    swr_in_rate = frame->sample_rate;
    swr_in_channels = frame->ch_layout.nb_channels;
    return true;
}

void FlvPlayer::decode_audio_packet(const AVPacket* packet) {
    if (avcodec_send_packet(audio_codec, packet) < 0) return;
    if (stop_requested) return;
    for (;;) {
        const int result = avcodec_receive_frame(audio_codec, audio_frame);
        // EAGAIN means the decoder wants another packet; one packet may yield no frame or several,
        // hence the loop.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        if (result < 0) {
            std::printf("[flv] audio decode failed: %s\n", av_error_string(result).c_str());
            std::fflush(stdout);
            return;
        }
        const AVFrame* frame = audio_frame;
        const bool resampler_ok = rebuild_resampler(frame);
        // An upper bound that includes samples still held in the resampler. For 1024 samples from
        // 44100 to 48000 Hz the plain ratio gives about 1115.
        const int needed = resampler_ok ? swr_get_out_samples(swr, frame->nb_samples) : -1;
        bool have_room = needed >= 0;
        if (have_room && needed > resample_capacity) {
            // Pointer and capacity are reset together, so after a failed allocation the next frame
            // sees capacity 0 and allocates again.
            av_freep(&resample_buffer);
            resample_capacity = 0;
            if (av_samples_alloc(&resample_buffer, nullptr, renderer.channels, needed, AV_SAMPLE_FMT_FLT, 0) >= 0)
                resample_capacity = needed;
            else
                have_room = false;
        }
        int converted = 0;
        if (have_room && resample_buffer) {
            uint8_t* out[1] = {resample_buffer};
            converted = swr_convert(swr, out, resample_capacity, const_cast<const uint8_t**>(frame->extended_data),
                                    frame->nb_samples);
        }
        if (converted > 0) {
            // Four bytes per float sample: 1114 converted frames in stereo are 1114 * 2 * 4 = 8912
            // bytes. The write below can block while the ring is full, which then holds up packet
            // reading too.
            const size_t bytes = static_cast<size_t>(renderer.channels) * static_cast<size_t>(converted) * 4;
            if (renderer.running && resample_buffer && bytes >= 1) renderer.write(resample_buffer, bytes);
            const double duration =
                frame->sample_rate > 0 ? static_cast<double>(frame->nb_samples) / frame->sample_rate : 0.0;
            // The clock is the end of this frame in seconds: timestamp 5000 in a 1/1000 time base
            // plus 1024 samples at 48000 Hz gives 5.0213. Without a usable timestamp the previous
            // clock is extended by the duration.
            double clock;
            if (frame->best_effort_timestamp != AV_NOPTS_VALUE && audio_time_base.num != 0 &&
                audio_time_base.den != 0)
                clock = (static_cast<double>(audio_time_base.num) / audio_time_base.den) *
                            static_cast<double>(frame->best_effort_timestamp) +
                        duration;
            else
                clock = audio_clock + duration;
            audio_clock = clock;
            audio_clock_valid = true;
        }
        av_frame_unref(audio_frame);
        if (stop_requested) return;
    }
}
