#include "player/flv_player.h"

#include <chrono>

#include "vcam/frame_format.h"

extern "C" {
#include <libavcodec/packet.h>
}

FlvPlayer::~FlvPlayer() { stop(); }

int64_t FlvPlayer::steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool FlvPlayer::start(const WString& url_arg, const WString& speaker_id_arg, int32_t width_arg,
                      int32_t height_arg, int32_t fps_arg, int32_t type_arg, bool auto_reconnect_arg) {
    if (url_arg.empty()) {
        set_error("empty stream url");
        return false;
    }
    if (!vcam::frameSidesAligned(width_arg, height_arg)) {
        set_error("width/height must be positive multiples of 4");
        return false;
    }
    if (!vcam::frameSidesInRange(width_arg, height_arg)) {
        set_error("width/height must be from 4 to 16384");
        return false;
    }
    // The previous playback ends completely before anything is stored.
    stop();

    url = url_arg;
    speaker_id = speaker_id_arg;
    width = width_arg;
    height = height_arg;
    fps = fps_arg;
    type = type_arg;
    auto_reconnect = auto_reconnect_arg;
    {
        std::lock_guard<std::mutex> lock(error_mutex);
        last_error.clear();
    }
    stop_requested = false;
    running = true;
    try {
        worker_thread = std::thread(&FlvPlayer::worker_loop, this);
    } catch (...) {
        running = false;
        throw;
    }
    return true;
}

void FlvPlayer::stop() {
    stop_requested = true;
    video_quit = true;
    queue_cv.notify_all();
    // The worker may be waiting on the speaker: woken before it is joined.
    renderer.interrupt();
    if (worker_thread.joinable()) worker_thread.join();
    if (video_thread.joinable()) video_thread.join();
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        for (AVPacket* packet : packet_queue) av_packet_free(&packet);
        std::deque<AVPacket*>().swap(packet_queue);
    }
    running = false;
    renderer.stop();
    camera.close();
}

std::string FlvPlayer::get_error() const {
    std::lock_guard<std::mutex> lock(error_mutex);
    return last_error;
}

void FlvPlayer::set_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(error_mutex);
    last_error = text;
}
