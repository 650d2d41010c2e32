// The stream player: a live FLV stream opened by URL, its video decoded, paced against the audio
// clock (or the wall clock without audio), converted and sent into the stream-fed virtual camera,
// its audio resampled into the renderer of the chosen speaker; reconnects after a broken stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "player/av_text.h"
#include "scaler/guarded_scaler.h"
#include "player/flv_virtual_camera.h"
#include "player/pacing_clock.h"
#include "player/speaker_info.h"
#include "player/wasapi_renderer.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct AVChannelLayout;
struct SwsContext;
struct SwrContext;

class FlvPlayer {
public:
    FlvPlayer() = default;
    ~FlvPlayer();
    FlvPlayer(const FlvPlayer&) = delete;
    FlvPlayer& operator=(const FlvPlayer&) = delete;

    // Refuses an empty url, sizes that are not positive multiples of 4 and sizes outside 4 to
    // 16384 (false, reason in get_error); otherwise stops any previous playback and starts the worker. `type` is the
    // parsed ColorType value: 1 NV12, anything else bottom-up BGR24. Throws std::system_error when
    // the worker thread cannot be created.
    bool start(const WString& url, const WString& speaker_id, int32_t width, int32_t height, int32_t fps,
               int32_t type, bool auto_reconnect);
    // Ends the playback and releases the camera and the speaker. Not from the player's own threads.
    void stop();
    bool is_running() const { return running; }
    std::string get_error() const;
    void set_error(const std::string& text);

    // The machine's active render endpoints in the order the endpoint collection gives them.
    // Needs no player; failures give a shorter or empty list.
    static std::vector<SpeakerInfo> enumerate_speakers();

private:
    // Stream time that moves by more than this between two packets is a jump of the stream's time
    // (a restarted publisher, a rewound server), not lateness: the video clock restarts at it.
    static constexpr double kTimeJump = PacingClock::kTimeJump;

    friend class FlvPlayerTestAccess;  // tests hold the video thread back and watch the queue

    // A read that gets nothing for this long fails (microseconds, as the library's options take it).
    static constexpr int64_t kReadTimeoutUs = 10000000;

    static int interrupt_callback(void* opaque);
    static int64_t steady_ns();
    void worker_loop();
    // One connection's steps: opened with its video thread (the read packet, or null after a
    // failed opening), read (true when the stream broke), torn down.
    AVPacket* start_connection();
    bool read_packets(AVPacket* packet);
    void end_connection(AVPacket* packet);
    // Waits 2 s before the next opening, watching for a stop; false when a stop was requested.
    bool wait_before_retry(const char* line);
    // The opening phase of a connection, in its steps; each stores its failure as the last error.
    bool open_stream();
    bool open_input();
    bool open_decoders();
    bool open_output();
    // Stores `text` as the last error; false, for a failed step.
    bool failed(const std::string& text) {
        set_error(text);
        return false;
    }
    void close_stream();
    void clear_packet_queue();
    void queue_video_packet(const AVPacket* packet);
    // Whether the worker marked this queued packet as the first after a jump of the stream's time.
    static bool is_time_jump(const AVPacket* packet);

    // Audio path (audio_decoder.cpp).
    bool setup_audio();
    // The resampler from this input format into the renderer's mix format, and a buffer for at
    // least a block of input; false when it cannot be made, and audio is then off.
    bool build_resampler(const AVChannelLayout* layout, int format, int rate);
    // Audio off for the rest of the connection: the reason (when there is one) as the last error,
    // the video on the wall clock.
    void disable_audio(const std::string& reason);
    // The render thread ended by itself (its device failed): audio off, with the reason.
    void audio_output_lost();
    // While the speaker is lost: tries to open it again every kAudioRetryNs.
    void retry_audio_output();
    static constexpr int64_t kAudioRetryNs = 2000000000;
    void decode_audio_packet(const AVPacket* packet);
    void play_audio_frame(const AVFrame* frame);

    void video_loop();
    // What the speaker plays now, for the master clock.
    PacingClock::Sound sound_clock();
    // A new connection's clocks: no audio time yet, the wall clock to start at its first frame,
    // no jump or late run seen. Before the connection's video thread starts.
    void reset_pacing();
    // Pacing: false when the frame is to be dropped.
    bool pace_frame(const AVFrame* frame);
    void convert_and_send(const AVFrame* frame);

    WString url;
    WString speaker_id;
    int32_t width = 1920;
    int32_t height = 1080;
    int32_t fps = 30;
    int32_t type = 1;
    bool auto_reconnect = true;
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    std::thread worker_thread;
    mutable std::mutex error_mutex;
    std::string last_error;
    AVFormatContext* format_ctx = nullptr;
    int32_t video_stream = -1;
    int32_t audio_stream = -1;
    AVCodecContext* video_codec = nullptr;
    // The video thread's conversion into the buffers: its context and scratch planes are freed
    // with the connection.
    scaler::GuardedScaler scaler;
    std::vector<uint8_t> nv12_buffer;
    std::vector<uint8_t> bgr_buffer;
    AVCodecContext* audio_codec = nullptr;
    SwrContext* swr = nullptr;
    AVFrame* audio_frame = nullptr;
    uint8_t* resample_buffer = nullptr;
    int32_t resample_capacity = 0;
    WasapiRenderer renderer;
    // Set by the worker before the video thread starts; cleared by it also mid-connection (audio
    // lost, resampler failed), so the video thread reads it atomically.
    std::atomic<bool> audio_enabled{false};
    std::thread video_thread;
    std::atomic<bool> video_quit{false};
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<AVPacket*> packet_queue;
    AVRational video_time_base{0, 1};
    AVRational audio_time_base{0, 1};
    std::atomic<double> audio_clock{0.0};
    std::atomic<bool> audio_clock_valid{false};
    // The master clock and its rules (video thread; reset by the worker for every connection).
    PacingClock pacing{&steady_ns};
    // Video thread: the queue was empty after the last packet was taken (frames are as late as
    // they arrive, not late from a backlog).
    bool caught_up = false;
    // Worker: time of the last video packet of the connection, to see jumps; NaN from the start of
    // each connection until its first.
    double last_video_time = 0.0;
    // Worker / video thread: the newest video packet's stream time (NaN before one), how far the
    // stream has arrived.
    std::atomic<double> newest_video_time{0.0};
    // Worker / interrupt callback: steady time at which the current packet read began (0: none),
    // and that the callback ended it for the read timeout.
    std::atomic<int64_t> read_since_ns{0};
    std::atomic<bool> read_timed_out{false};
    // Worker: the connection's speaker was lost, and when it was last tried again.
    bool audio_lost = false;
    int64_t audio_retry_ns = 0;
    // Worker: the speaker was found taking no sound (its audio is dropped until it takes again).
    bool speaker_stalled = false;
    FlvVirtualCamera camera;
    // Input format the resampler was set up for (format, rate, channels); a frame that differs
    // rebuilds it, so that it never reads planes the frame does not have.
    int32_t swr_in_format = -1;
    int32_t swr_in_rate = 0;
    int32_t swr_in_channels = 0;
};
