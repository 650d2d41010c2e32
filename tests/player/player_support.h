// Shared pieces of the player tests: the consumer's log, a player driven in this process, and a
// window into the player's queue and camera for the tests that hold its video thread back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "player/flv_player.h"
#include "tests/player/stream_fixture.h"

extern "C" {
#include <libavcodec/packet.h>
}

class FlvPlayerTestAccess {
public:
    static size_t queued(FlvPlayer& p) {
        std::lock_guard<std::mutex> lock(p.queue_mutex);
        return p.packet_queue.size();
    }
    // Time stamps of the oldest and newest queued packet (in stream time base units).
    static std::pair<int64_t, int64_t> queue_span(FlvPlayer& p) {
        std::lock_guard<std::mutex> lock(p.queue_mutex);
        if (p.packet_queue.empty()) return {0, 0};
        return {p.packet_queue.front()->pts, p.packet_queue.back()->pts};
    }
    // The camera member's mutex: holding it holds the video thread at its next send.
    static std::mutex& camera_mutex(FlvPlayer& p) { return p.camera.mutex; }
    static AVRational video_time_base(FlvPlayer& p) { return p.video_time_base; }
    static AVRational audio_time_base(FlvPlayer& p) { return p.audio_time_base; }
};

namespace playertest {

inline WString wide(const std::string& s) { return WString(s.begin(), s.end()); }

inline double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a channel reader (flv_reader) logged.
struct ReaderLog {
    struct Open {
        int width = 0, height = 0, format = -1;
        int64_t ns = 0;
    };
    struct Frame {
        uint64_t counter = 0;
        int64_t ns = 0;
        int number = -1;
        double mean = 0;
        int opening = 0;  // index into opens
    };
    std::vector<Open> opens;
    std::vector<Frame> frames;
    std::vector<int64_t> gones;
    bool ended = false;

    static ReaderLog parse(const std::string& path) {
        ReaderLog log;
        std::istringstream in(read_file(path));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string kind;
            l >> kind;
            if (kind == "open") {
                Open o;
                l >> o.width >> o.height >> o.format >> o.ns;
                log.opens.push_back(o);
            } else if (kind == "frame") {
                Frame f;
                l >> f.counter >> f.ns >> f.number >> f.mean;
                f.opening = static_cast<int>(log.opens.size()) - 1;
                if (l) log.frames.push_back(f);
            } else if (kind == "gone") {
                int64_t ns = 0;
                l >> ns;
                log.gones.push_back(ns);
            } else if (kind == "end") {
                log.ended = true;
            }
        }
        return log;
    }

    // Frames of one opening received within [from_ns, to_ns).
    std::vector<Frame> between(int64_t from_ns, int64_t to_ns) const {
        std::vector<Frame> out;
        for (auto& f : frames)
            if (f.ns >= from_ns && f.ns < to_ns) out.push_back(f);
        return out;
    }
};

// Whether the frame numbers seen grow (the picture moves): at least `distinct` different numbers,
// and never going back within one opening except by wrapping.
inline ::testing::AssertionResult picture_moves(const std::vector<ReaderLog::Frame>& frames, size_t distinct) {
    std::vector<int> numbers;
    for (auto& f : frames)
        if (f.number >= 0) numbers.push_back(f.number);
    size_t different = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i == 0 || numbers[i] != numbers[i - 1]) ++different;
        if (i > 0 && numbers[i] < numbers[i - 1])
            return ::testing::AssertionFailure() << "frame " << numbers[i] << " after " << numbers[i - 1];
    }
    if (different < distinct)
        return ::testing::AssertionFailure() << different << " distinct frame numbers, wanted " << distinct;
    return ::testing::AssertionSuccess();
}

}  // namespace playertest
